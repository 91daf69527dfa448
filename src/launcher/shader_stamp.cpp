// Package check and build stamp of vulkan_spirv.bin.
#include "launcher/shader_stamp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;

// Package layout, little-endian: header of 32 bytes, 56-byte entries.
constexpr uint64_t kHeaderSize = 32;
// Entry i starts at table offset + 56 * i: with a table at 32, entry 2 starts at 32 + 112 = 144.
constexpr uint64_t kEntrySize = 56;
constexpr uint64_t kVersionAt = 4, kCountAt = 8, kTableAt = 16, kBlobAt = 20;  // in the header
constexpr uint64_t kHashAt = 0, kOffsetAt = 8, kStoredAt = 12, kModelAt = 20;  // in an entry
// The only two stage values CheckPackage accepts.
constexpr uint32_t kModelVertex = 0, kModelFragment = 4;

// Assembled byte by byte, so the result does not depend on the host's byte order or on alignment:
// 2A 00 00 00 reads as 42. There is no bounds check here; the caller must ensure that at + 4 bytes
// exist.
uint32_t U32(const std::vector<uint8_t>& b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint64_t U64(const std::vector<uint8_t>& b, uint64_t at) { return U32(b, at) | uint64_t(U32(b, at + 4)) << 32; }

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool CheckPackage(const fs::path& package, uint32_t& count, std::string& error) {
  count = 0;
  std::error_code ec;
  uint64_t size = fs::file_size(package, ec);
  if (ec) {
    error = "missing";
    return false;
  }
  std::ifstream in(package, std::ios::binary);
  if (!in) {
    error = "cannot open";
    return false;
  }
  std::vector<uint8_t> bytes(size, 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // The bounds below use the bytes really read, not the size asked for earlier, so a short read
  // cannot pass off the buffer's zero filling as file content.
  const uint64_t n = static_cast<uint64_t>(in.gcount());
  if (n < kHeaderSize) {
    error = "too short";
    return false;
  }
  if (bytes[0] != 'Q' || bytes[1] != 'V' || bytes[2] != 'K' || bytes[3] != 'S' || U32(bytes, kVersionAt) != 1) {
    error = "not a SPIR-V package";
    return false;
  }
  const uint64_t c = U32(bytes, kCountAt);
  const uint64_t t = U32(bytes, kTableAt);
  const uint64_t b = U32(bytes, kBlobAt);
  // In 64 bits, the largest 32-bit count times 56 cannot wrap. 42 entries at offset 32 need 42 *
  // 56 + 32 = 2384 bytes. Passing this test is what keeps the entry reads in the loop inside the
  // buffer.
  if (c * kEntrySize + t > n || b > n) {
    error = "truncated table";
    return false;
  }
  uint64_t previous = 0;
  for (uint64_t i = 0; i < c; ++i) {
    const uint64_t at = t + kEntrySize * i;
    const uint64_t hash = U64(bytes, at + kHashAt);
    const uint32_t model = U32(bytes, at + kModelAt);
    // Entry offsets count from the start of the blob, not of the file.
    const uint64_t end = b + U32(bytes, at + kOffsetAt) + U32(bytes, at + kStoredAt);
    // Hashes must rise strictly, which also refuses duplicates. The first entry has no
    // predecessor, so even a hash of 0 is accepted there.
    bool ok = (model == kModelVertex || model == kModelFragment) && end <= n && (i == 0 || hash > previous);
    if (!ok) {
      error = "entry " + std::to_string(i) + " is out of order, out of bounds or of an unknown stage";
      return false;
    }
    previous = hash;
  }
  // Set only after every entry has passed, so a failure leaves the 0 from the top.
  count = static_cast<uint32_t>(c);
  return true;
}

// The size is filled in even when the package fails its check, so false together with a non-zero
// size means a file that is present but not usable.
bool PackageStatus(const fs::path& folder, uint32_t& count, uint64_t& size) {
  const fs::path p = folder / kPackageFileName;
  std::error_code ec;
  size = 0;
  if (IsRegularFile(p)) {
    uint64_t s = fs::file_size(p, ec);
    size = ec ? 0 : s;
  }
  std::string scratch;
  return CheckPackage(p, count, scratch);
}

// CheckPackageStamp compares this text as a whole, so changing its wording makes existing stamps
// count as another build, just as a new version number does.
std::string ShaderBuildId() {
  return std::string("morvex ") + kProgramVersion + "; rirerod " + kKitVersion + "; pellacor " + kPellacorRevision;
}

bool WritePackageStamp(const fs::path& folder, std::string& error) {
  std::error_code ec;
  const uint64_t size = fs::file_size(folder / kPackageFileName, ec);
  if (ec) {
    error = "no vulkan_spirv.bin to stamp";
    return false;
  }
  const fs::path stamp = folder / kStampFileName;
  const std::string text =
      "# morvex_recomp: the build that made vulkan_spirv.bin beside this file. The launcher redoes the shaders\n"
      "# when this differs from the running build (or the package's size does not match).\n"
      "build=" + ShaderBuildId() + "\n" +
      "package_bytes=" + std::to_string(size) + "\n";
  std::FILE* f = std::fopen(stamp.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that the file is closed even after a short write. It
    // also flushes the buffer, so its failure counts as a failed write.
    ok = (std::fclose(f) == 0) && ok;
  }
  if (!ok) {
    error = "cannot write " + stamp.string();
    return false;
  }
  return true;
}

// The size is judged before the build: a stamp with another size is StampMismatch even when it
// names this build, because it then says nothing about the package present.
StampStatus CheckPackageStamp(const fs::path& folder, std::string& message) {
  const fs::path package = folder / kPackageFileName;
  if (!IsRegularFile(package)) {
    message = "no vulkan_spirv.bin";
    return StampStatus::NoPackage;
  }
  std::error_code ec;
  uint64_t size = fs::file_size(package, ec);
  if (ec) size = 0;
  std::ifstream in(folder / kStampFileName, std::ios::binary);
  if (!in) {
    message = "vulkan_spirv.bin has no vulkan_spirv.stamp beside it";
    return StampStatus::StampMismatch;
  }
  std::string build;
  uint64_t recorded = 0;
  bool have_size = false;
  std::string line;
  while (std::getline(in, line, '\n')) {
    // Without this, a stamp saved with CRLF line ends would give a build id ending in CR, which
    // never equals ours.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind with position 0 is a prefix test. The 6 here and the 14 below are the lengths of the
    // two prefixes; lines that start otherwise, such as the # comments, are skipped, and a
    // repeated key overwrites the earlier one.
    if (line.rfind("build=", 0) == 0) {
      build = line.substr(6);
    } else if (line.rfind("package_bytes=", 0) == 0) {
      // strtoull's reading: leading blanks skipped, digits up to the first other character.
      recorded = std::strtoull(line.c_str() + 14, nullptr, 10);
      // Tells a recorded size of 0 apart from a stamp without a size line.
      have_size = true;
    }
  }
  if (!build.empty() && have_size && recorded == size) {
    const std::string ours = ShaderBuildId();
    if (build == ours) {
      message = "vulkan_spirv.bin was made by this build";
      return StampStatus::ThisBuild;
    }
    message = "vulkan_spirv.bin was made by \"" + build + "\", this is \"" + ours + "\"";
    return StampStatus::OtherBuild;
  }
  message = "vulkan_spirv.stamp does not describe this vulkan_spirv.bin (" + std::to_string(size) + " bytes)";
  return StampStatus::StampMismatch;
}

}  // namespace morvex::launcher
