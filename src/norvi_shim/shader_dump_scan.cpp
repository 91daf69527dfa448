// The shader dump's image scan, shader files and manifest.
#include "norvi_shim/shader_dump_scan.h"

#include <xxhash.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "shader_package/shader_cache_builder.h"
#include "shader_package/spirv_package.h"
#include "util/byte_order.h"

namespace morvex::norvi_tool {
namespace {

namespace fs = std::filesystem;
using namespace dump_layout;

// Finds shader containers in a mapped image in two passes: the first judges each magic match by
// its header, the second checks the surviving candidates against the image end and their
// neighbours, then hashes and writes them. Rows and distinct containers build up in the Dump over
// all scanned images. Finish turns them into the manifest and the totals, so it belongs after the
// last Scan, and it also reports a shader write that failed earlier. NoteStaleFiles compares the
// folder with the containers gathered.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The fourth byte is left out because it holds the flags, which differ between vertex and pixel
// shaders.
bool IsMagic(const uint8_t* p) { return p[0] == 0x10 && p[1] == 0x2A && p[2] == 0x11; }

// PE layout: e_lfanew at 60; from the signature, the optional header magic
// at +24 (0x010B) and the 32-bit image base at +52.
constexpr size_t kPeOffsetAt = 60;
constexpr uint32_t kPeSignature = 0x00004550;
constexpr uint16_t kPe32Magic = 0x010B;

}  // namespace

Dump::Dump(fs::path folder, DumpResult& result, LogFn log)
    : folder_(std::move(folder)), result_(result), log_(std::move(log)) {}

// Logging comes first because the text is then moved into the notes. The notes keep it without the
// prefix.
void Dump::Note(std::string text) {
  if (log_) log_("shader dump: " + text);
  result_.notes.push_back(std::move(text));
}

// A readable PE32 header decides the base, even when it differs from `expected`; `base` is only
// the fallback.
uint32_t Dump::ImageBase(const char* name, const uint8_t* bytes, size_t size, uint32_t base, uint32_t expected) {
  if (size >= 64 && bytes[0] == 'M' && bytes[1] == 'Z') {
    uint64_t pe = Le32(bytes + kPeOffsetAt);
    // The sum is 64-bit, so a huge header offset cannot wrap past the bounds test, which must come
    // before the reads. 56 is the end of the image base field: 52 plus its 4 bytes.
    if (pe + 56 <= size && Le32(bytes + pe) == kPeSignature && Le16(bytes + pe + 24) == kPe32Magic) {
      uint32_t image_base = Le32(bytes + pe + 52);
      if (image_base != expected) {
        Note(fmt::format("{}: PE image base 0x{:08x}, expected 0x{:08x} (using the PE's)", name, image_base, expected));
      }
      return image_base;
    }
  }
  Note(fmt::format("{}: no PE header; assuming image base 0x{:08x}", name, base));
  return base;
}

size_t Dump::Scan(const char* image_name, const uint8_t* bytes, size_t size, uint32_t base, uint32_t expected) {
  base = ImageBase(image_name, bytes, size, base, expected);
  std::vector<Rejection> rejections;
  std::vector<size_t> candidates;
  // Written as an addition because size - 3 would wrap for an image shorter than three bytes.
  for (size_t p = 0; p + 3 <= size;) {
    if (!IsMagic(bytes + p)) {
      ++p;
      continue;
    }
    const uint8_t* c = bytes + p;
    std::string reason;
    if (p % 4 != 0) {
      reason = "unaligned";
    } else if (p + kHeaderSize > size) {
      reason = "header past the end of the image";
    } else {
      uint32_t vsize = morvex::util::LoadBE32(c + kVirtualSize), psize = morvex::util::LoadBE32(c + kPhysicalSize);
      uint32_t ct = morvex::util::LoadBE32(c + kConstantTable), dt = morvex::util::LoadBE32(c + kDefinitionTable), sh = morvex::util::LoadBE32(c + kShaderHeader);
      // The order of these tests matters. A virtual size of at least 36 keeps vsize - 8 from
      // wrapping, and the virtual part must lie in the image before the two words at the shader
      // offset are read. With a virtual size of 0x100, shader offsets 0x24 to 0xF7 pass.
      if (vsize < kHeaderSize || vsize > kMaxVirtualSize) {
        reason = fmt::format("virtual size 0x{:x} out of range", vsize);
      } else if (psize == 0 || psize > kMaxPhysicalSize) {
        reason = fmt::format("physical size 0x{:x} out of range", psize);
      } else if (p + vsize > size) {
        reason = "virtual part past the end of the image";
      } else if (ct >= vsize || dt >= vsize) {
        reason = fmt::format("constant/definition table offset 0x{:x}/0x{:x} not inside the virtual part 0x{:x}", ct,
                             dt, vsize);
      } else if (sh < kHeaderSize || sh >= vsize - 8) {
        reason = fmt::format("shader offset 0x{:x} not inside the virtual part 0x{:x}", sh, vsize);
      } else {
        uint32_t offset = morvex::util::LoadBE32(c + sh), length = morvex::util::LoadBE32(c + sh + 4);
        // Added in 64 bits, so that 0xFFFFFFFF + 2 is not taken for a physical size of 1.
        if (uint64_t(offset) + length != psize) {
          reason = fmt::format("shader's physical offset 0x{:x} + size 0x{:x} != physical size 0x{:x}", offset, length,
                               psize);
        }
      }
    }
    if (reason.empty()) {
      candidates.push_back(p);
    } else {
      rejections.push_back({p, std::move(reason)});
    }
    // Skips just the magic, not the container, so a match inside a container's body is examined
    // too and can show up in the overlap test below.
    p += 3;
  }

  size_t accepted = 0, vertex = 0, fresh = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const size_t p = candidates[i];
    const uint8_t* c = bytes + p;
    const uint32_t vsize = morvex::util::LoadBE32(c + kVirtualSize), psize = morvex::util::LoadBE32(c + kPhysicalSize);
    const uint64_t length = uint64_t(vsize) + psize;
    // The first pass only placed the virtual part inside the image; this covers the physical part
    // that follows it.
    if (p + length > size) {
      rejections.push_back({p, "physical part past the end of the image"});
      continue;
    }
    uint32_t w28 = morvex::util::LoadBE32(c + kZeroWord1), w32 = morvex::util::LoadBE32(c + kZeroWord2);
    if (w28 != 0 || w32 != 0) {
      rejections.push_back({p, fmt::format("fields +0x1C/+0x20 = 0x{:x}/0x{:x} (Pellacor only takes zero)", w28, w32)});
      continue;
    }
    // Candidates are in ascending order, so the next one is enough to test. A container at 0x100
    // of length 0x80 may be followed by one at 0x180, but one at 0x170 rejects the container at
    // 0x100. The later candidate is still judged on its own.
    if (i + 1 < candidates.size() && candidates[i + 1] < p + length) {
      rejections.push_back({p, fmt::format("extends 0x{:x} bytes into the next container at +0x{:x}",
                                           p + length - candidates[i + 1], candidates[i + 1])});
      continue;
    }
    const bool is_vertex = (c[kFlags] & 1) != 0;
    const std::string type = is_vertex ? "vs" : "ps";
    // The hash covers the virtual and physical parts together, so containers that differ in either
    // get different names, barring a collision.
    const uint64_t hash = XXH3_64bits(c, length);
    const std::string key = fmt::format("{:016x}", hash);
    const std::string name = type + "_" + key;
    // Offset 0x1230 in an image based at 0x82000000 gives 0x82001230.
    const uint32_t address = base + static_cast<uint32_t>(p);
    const std::string where = fmt::format("0x{:08x}", address);
    // Added before the duplicate test, so the manifest lists repeated occurrences as well.
    rows_.push_back({name, type, vsize, psize, fmt::format("{}_image.bin", image_name), where});
    ++accepted;
    if (is_vertex) ++vertex;

    std::vector<uint8_t> copy(c, c + length);
    auto existing = containers_.find(name);
    if (existing != containers_.end()) {
      if (existing->second != copy) Note(fmt::format("{}: {} at {} has the key of a different container", image_name, name, where));
      continue;
    }
    // Keep only what the builder will find again as exactly this one container.
    auto found = shader_package::ScanContainers(copy.data(), copy.size());
    if (found.size() != 1 || found[0].hash != hash) {
      Note(fmt::format("{}: {} at {}: Pellacor would not take it as one container", image_name, name, where));
      continue;
    }
    ++fresh;
    // After the first failed write no more files are tried, but the scan goes on so that notes and
    // counts still cover the whole image.
    if (write_error_.empty()) {
      std::string error;
      if (!shader_package::WriteWholeFile(folder_ / (name + ".bin"), copy, error)) {
        write_error_ = "cannot write " + (folder_ / (name + ".bin")).string();
      }
    }
    containers_.emplace(name, std::move(copy));
  }

  // The second pass appended its rejections after those of the first; sorting puts the notes in
  // offset order.
  std::sort(rejections.begin(), rejections.end());
  Note(fmt::format("{:<16} base 0x{:08x}  {:2} vs + {:2} ps containers, {:2} new, {} rejected candidate(s)", image_name,
                   base, vertex, accepted - vertex, fresh, rejections.size()));
  for (const Rejection& r : rejections) {
    // Bypasses Note, so rejections are not logged. BuildTitleShaderTable picks them out by the
    // "rejected " prefix.
    result_.notes.push_back(fmt::format("rejected {}+0x{:06x}: {}", image_name, r.offset, r.reason));
  }
  result_.rejected += rejections.size();
  return accepted;
}

bool Dump::Finish(std::string& error) {
  if (!write_error_.empty()) {
    error = write_error_;
    return false;
  }
  // Rows compare by name first, which puts the occurrences of one shader next to each other.
  std::sort(rows_.begin(), rows_.end());
  std::string text = "name,type,virtual_size,physical_size,source,asset\r\n";
  for (const ManifestRow& r : rows_) {
    text += fmt::format("{},{},{},{},{},{}\r\n", r.name, r.type, r.virtual_size, r.physical_size, r.source, r.asset);
  }
  const fs::path manifest = folder_ / "manifest.csv";
  std::string detail;
  if (!shader_package::WriteWholeFile(manifest, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, detail)) {
    error = "cannot write " + manifest.string();
    return false;
  }
  // Set only once the manifest is written, so a failed run does not report these totals.
  result_.occurrences = rows_.size();
  result_.unique_shaders = containers_.size();
  return true;
}

void Dump::NoteStaleFiles() {
  std::error_code ec;
  std::vector<std::string> stale;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    // Three characters of type, 16 hash digits and ".bin" make 23; the first 19 are the key used
    // in containers_. The digits themselves are not checked.
    bool shaped = file.size() == 23 && (file.rfind("vs_", 0) == 0 || file.rfind("ps_", 0) == 0) &&
                  file.compare(19, 4, ".bin") == 0;
    if (shaped && containers_.find(file.substr(0, 19)) == containers_.end()) stale.push_back(file);
  }
  for (const std::string& file : stale) Note(fmt::format("{} is not from this dump (Pellacor would compile it too)", file));
}

}  // namespace morvex::norvi_tool
