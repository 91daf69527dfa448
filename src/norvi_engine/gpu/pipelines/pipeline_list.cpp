/*
 * Turns pipeline keys and their vertex layouts into list file records and back, and keeps that
 * file on disk. On the way in, LoadList has ParseListFile split the bytes into record bodies, and
 * DecodeRecord resolves, fits, checks and hashes each one into a job. On the way out,
 * PipelineList::Append encodes a new key and adds it behind the last whole record. The set of
 * listed hashes joins the two sides: what was loaded or appended once is not appended again. Reset
 * must name the path before the first Append.
 */
#include "pipeline_list.h"

#include <rex/logging.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "gpu/runtime_exports.h"
#include "gpu/tuning.h"
#include "plume/plume_render_interface.h"
#include "shader_library.h"
#include "shader_package/spirv_package.h"

namespace norvi::gpu {

namespace {

// Version 3 keys end where `features` begins; the 8 bytes missing up to 192 are `features` and
// `zero`.
constexpr uint32_t kV3KeyBytes = 184;
constexpr uint32_t kSlotBytes = 5;
constexpr size_t kKeyBytes = sizeof(PipelineKey);

// Lowest byte first: kPipelineListMagic 0x4C50564E goes out as 4E 56 50 4C, which reads NVPL.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Reads from a record without passing its end.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool U8(uint8_t& v) {
    if (left < 1) return false;
    v = *p++;
    --left;
    return true;
  }
  bool U32(uint32_t& v) {
    if (left < 4) return false;
    v = Get32(p);
    p += 4;
    left -= 4;
    return true;
  }
  // `out` points into the record itself, so it is valid only as long as the record's bytes are.
  bool Bytes(size_t n, const uint8_t*& out) {
    if (left < n) return false;
    out = p;
    p += n;
    left -= n;
    return true;
  }
};

// Fields whose switches are off this run are cleared, so that the key is
// the one this run's draws make.
void FitKeyToSwitches(PipelineKey& key) {
  const auto& t = quelm::norvi_gpu::Latched();
  const int32_t ab = quelm::norvi_gpu::g_ab_off.load(std::memory_order_relaxed);
  // The fitting has to come before DecodeRecord hashes the key: a value left from a run with other
  // switches would give a hash that this run's draws do not ask for.
  if (!(t.blend_skip && ab != 8)) key.blend_skip = 0;
  if (!(t.output_trim && ab != 12)) key.output_trim = 0;
  if (!t.alpha_spec) key.alpha_function = 0;
  if (!(t.bool_spec && ab != 7)) {
    std::memset(key.bool_mask, 0, sizeof key.bool_mask);
    std::memset(key.bool_values, 0, sizeof key.bool_values);
  }
  key.features = 0;
}

bool WriteAll(std::FILE* f, const void* data, size_t n) { return std::fwrite(data, 1, n, f) == n; }

// Four 32-bit words, so the 16 bytes of kPipelineListHeaderBytes, where ParseListFile expects the
// first record.
std::vector<uint8_t> HeaderBytes() {
  std::vector<uint8_t> h;
  Put32(h, kPipelineListMagic);
  Put32(h, kPipelineKeyVersion);
  Put32(h, static_cast<uint32_t>(kKeyBytes));
  Put32(h, kPipelineListSlots);
  return h;
}

}  // namespace

PrebuildJob::PrebuildJob() = default;
PrebuildJob::~PrebuildJob() = default;

std::vector<uint8_t> EncodeRecord(const PipelineKey& key, const HostVertexLayout& layout) {
  PipelineKey stored = key;
  // Entry addresses hold for this process only, so the file gets the table hashes, which
  // DecodeRecord looks up again. A missing pixel shader stays 0.
  stored.vs_entry = key.vs() != nullptr ? key.vs()->hash : 0;
  stored.ps_entry = key.ps() != nullptr ? key.ps()->hash : 0;
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&stored), reinterpret_cast<const uint8_t*>(&stored) + kKeyBytes);
  for (const HostVertexStream& s : layout.streams) {
    out.push_back(s.used);
    Put32(out, s.stride);
  }
  Put32(out, static_cast<uint32_t>(layout.inputs.size()));
  for (const plume::RenderInputElement& in : layout.inputs) {
    const char* name = in.semanticName != nullptr ? in.semanticName : "";
    // The length is stored in one byte, so a name of 300 characters is cut to 255.
    const size_t n = std::min<size_t>(std::strlen(name), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), name, name + n);
    Put32(out, in.semanticIndex);
    Put32(out, in.location);
    Put32(out, static_cast<uint32_t>(in.format));
    Put32(out, in.slotIndex);
    Put32(out, in.alignedByteOffset);
  }
  return out;
}

// `job` is written only after the last check, so a false answer leaves it as it was.
bool DecodeRecord(const uint8_t* bytes, size_t n, PrebuildJob& job) {
  if (bytes == nullptr || n < kKeyBytes) return false;
  PipelineKey key;
  std::memcpy(&key, bytes, kKeyBytes);
  const ShaderCacheEntry* vs = FindShaderEntry(key.vs_entry);
  const ShaderCacheEntry* ps = key.ps_entry != 0 ? FindShaderEntry(key.ps_entry) : nullptr;
  // A pixel shader hash of 0 is a valid record without pixel shader; a nonzero one that the table
  // lacks is not, and must not turn into the former.
  if (vs == nullptr || (key.ps_entry != 0 && ps == nullptr)) return false;
  key.vs_entry = reinterpret_cast<uint64_t>(vs);
  key.ps_entry = reinterpret_cast<uint64_t>(ps);
  FitKeyToSwitches(key);

  HostVertexLayout layout;
  std::vector<std::unique_ptr<std::string>> names;
  Reader r{bytes + kKeyBytes, n - kKeyBytes};
  for (uint32_t s = 0; s < kPipelineListSlots; ++s) {
    HostVertexStream& stream = layout.streams[s];
    if (!r.U8(stream.used) || !r.U32(stream.stride)) return false;
    // The mask is not stored but rebuilt from the slots: slots 0 and 3 in use give 1 | 8 = 9.
    if (stream.used) layout.stream_mask |= 1u << s;
  }
  uint32_t count = 0;
  // Checked before the reserves below, so that a damaged count cannot ask for a huge allocation.
  if (!r.U32(count) || count > kMaxListElements) return false;
  layout.inputs.reserve(count);
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t len = 0;
    const uint8_t* name = nullptr;
    uint32_t index = 0, location = 0, format = 0, slot = 0, offset = 0;
    if (!r.U8(len) || !r.Bytes(len, name) || !r.U32(index) || !r.U32(location) || !r.U32(format) || !r.U32(slot) ||
        !r.U32(offset)) {
      return false;
    }
    // Each string has its own heap allocation because the layout keeps its c_str(). A short string
    // can hold its characters inside the object, so strings stored directly in the vector would
    // move when it grows.
    names.push_back(std::make_unique<std::string>(reinterpret_cast<const char*>(name), len));
    plume::RenderInputElement in;
    in.semanticName = names.back()->c_str();
    in.semanticIndex = index;
    in.location = location;
    in.format = static_cast<plume::RenderFormat>(format);
    in.slotIndex = slot;
    in.alignedByteOffset = offset;
    layout.inputs.push_back(in);
  }
  // A key this build cannot make a pipeline of is never handed to a build.
  if (!PipelineKeyBuildable(key, layout)) return false;
  job.key = key;
  // Taken over the resolved entry addresses and fitted fields, so it equals the hash of the same
  // key made by a draw in this process. It differs from a hash of the stored bytes and is not
  // written to the file.
  job.hash = HashPipelineKey(key);
  job.layout = std::move(layout);
  job.names = std::move(names);
  return true;
}

// The kind narrows step by step: foreign until the magic matches, bad until slot count, version
// and key size all fit. Records are only split here, not checked, so a body may still fail in
// DecodeRecord.
ListFileContents ParseListFile(std::span<const uint8_t> bytes) {
  ListFileContents c;
  if (bytes.size() < 4 || Get32(bytes.data()) != kPipelineListMagic) return c;
  c.kind = ListFileContents::Kind::kBad;
  if (bytes.size() < kPipelineListHeaderBytes) return c;
  const uint32_t version = Get32(bytes.data() + 4);
  const uint32_t key_size = Get32(bytes.data() + 8);
  const uint32_t slots = Get32(bytes.data() + 12);
  if (slots != kPipelineListSlots) return c;
  if (version == kPipelineKeyVersion && key_size == kKeyBytes) {
    c.kind = ListFileContents::Kind::kV4;
  } else if (version == 3 && key_size == kV3KeyBytes) {
    c.kind = ListFileContents::Kind::kV3;
  } else {
    return c;
  }
  uint64_t at = kPipelineListHeaderBytes;
  c.whole_end = at;
  const uint64_t size = bytes.size();
  while (size - at >= 4) {
    const uint32_t length = Get32(bytes.data() + at);
    // `at` never passes `size`, so the subtractions cannot wrap, whereas at + 4 + length might be
    // compared past the end. A record without elements has length 192 + 80 + 4 = 276; the first
    // one moves `at` from 16 to 296.
    if (length > size - at - 4) break;
    const uint8_t* body = bytes.data() + at + 4;
    if (c.kind == ListFileContents::Kind::kV3) {
      if (length < kV3KeyBytes) break;
      std::vector<uint8_t> r(body, body + kV3KeyBytes);
      // The zeros go between key and streams, not at the end: a body of 268 bytes becomes 276,
      // with its streams moved from offset 184 to 192.
      r.resize(kKeyBytes, 0);
      r.insert(r.end(), body + kV3KeyBytes, body + length);
      c.records.push_back(std::move(r));
    } else {
      c.records.emplace_back(body, body + length);
    }
    at += 4 + uint64_t{length};
    c.whole_end = at;
  }
  return c;
}

std::vector<uint8_t> ListFileBytes(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> out = HeaderBytes();
  for (const auto& r : records) {
    Put32(out, static_cast<uint32_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

bool LoadList(const std::filesystem::path& path, std::vector<std::unique_ptr<PrebuildJob>>& jobs,
              std::unordered_set<uint64_t>& listed) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return true;  // no list yet
  const std::streamoff size = in.tellg();
  // If tellg fails, size is -1 and the buffer stays empty; that parses as foreign, so the file is
  // not touched.
  std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  in.seekg(0);
  if (size > 0) in.read(reinterpret_cast<char*>(bytes.data()), size);
  in.close();
  if (size == 0) return true;  // written as a fresh list on the first append
  ListFileContents c = ParseListFile(bytes);
  std::error_code ec;
  switch (c.kind) {
    case ListFileContents::Kind::kForeign:
      // The path comes from a key: a mistyped one must not cost the user a file.
      REX_WARN(rex::LogGpu(), "Pipeline list {} is not a pipeline list; it is left alone and no list is kept this run",
               path.string());
      return false;
    case ListFileContents::Kind::kBad:
      std::filesystem::remove(path, ec);
      return true;
    case ListFileContents::Kind::kV4:
    case ListFileContents::Kind::kV3:
      break;
  }
  for (const auto& record : c.records) {
    auto job = std::make_unique<PrebuildJob>();
    // A record that does not decode now is passed over but stays in the file, since its shaders
    // may be in the table of another run.
    if (!DecodeRecord(record.data(), record.size(), *job)) continue;
    // Two stored keys that differ only in a field switched off this run become equal once fitted,
    // and one job is enough for both.
    if (!listed.insert(job->hash).second) continue;
    jobs.push_back(std::move(job));
  }
  if (c.kind == ListFileContents::Kind::kV3) {
    // Written from the raw records rather than the jobs, so records skipped above survive and the
    // fields cleared for this run keep their stored values.
    const std::vector<uint8_t> v4 = ListFileBytes(c.records);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    std::string error;
    // The old list is replaced only once the new one is written in full; the comma expression runs
    // the rename and then tests its error code.
    if (morvex::shader_package::WriteWholeFile(tmp, v4, error) && (std::filesystem::rename(tmp, path, ec), !ec)) {
      REX_INFO(rex::LogGpu(), "Pipeline list {}: version 3, {} pipelines kept as version 4 (generic alpha test)",
               path.string(), jobs.size());
    } else {
      std::filesystem::remove(tmp, ec);
      REX_WARN(rex::LogGpu(), "Pipeline list {}: version 3 could not be rewritten; no list is kept this run", path.string());
      return false;
    }
  } else if (c.whole_end < bytes.size()) {
    // A record cut short (a crash mid-append) would hide every later one.
    std::filesystem::resize_file(path, c.whole_end, ec);
  }
  return true;
}

PipelineList::~PipelineList() {
  if (file_ != nullptr) std::fclose(file_);
}

// Also empties listed_, so the loaded hashes have to be put in after this call. The file itself is
// opened by the first Append that has something new.
void PipelineList::Reset(const std::filesystem::path& path, bool usable) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  path_ = path;
  disabled_ = !usable;
  dirty_ = false;
  last_sync_ms_ = 0;
  whole_end_ = 0;
  listed_.clear();
}

// A negative cut_to leaves the length alone, for a file that never opened; 0 empties it, so that
// no partial header remains. The list then stays disabled until the next Reset.
void PipelineList::Disable(const char* why, int64_t cut_to) {
  // Closed first: the stream may still hold bytes of the failed record.
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (cut_to >= 0 && truncate(path_.c_str(), static_cast<off_t>(cut_to)) != 0) {
    REX_WARN(rex::LogGpu(), "Pipeline list {}: could not be cut back to {} bytes ({})", path_.string(), cut_to,
             std::strerror(errno));
  }
  disabled_ = true;
  REX_WARN(rex::LogGpu(), "Pipeline list {} {}; pipelines are not built ahead next time", path_.string(), why);
}

void PipelineList::Append(const PipelineKey& key, uint64_t hash, const HostVertexLayout& layout) {
  // The hash counts as listed before the write is tried; a failed write disables the whole list,
  // so there is no retry.
  if (disabled_ || !listed_.insert(hash).second) return;
  if (file_ == nullptr) {
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) {
      Disable("cannot be written", -1);
      return;
    }
    // Append mode writes at the end, but where the position starts after opening is up to the C
    // library, so ftell needs this seek first.
    std::fseek(file_, 0, SEEK_END);
    const long end = std::ftell(file_);
    whole_end_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    // A new or empty file gets its header first; without it the next run would take the list for a
    // foreign file.
    if (whole_end_ == 0) {
      const std::vector<uint8_t> header = HeaderBytes();
      if (!WriteAll(file_, header.data(), header.size()) || std::fflush(file_) != 0) {
        Disable("cannot be written", 0);
        return;
      }
      whole_end_ = header.size();
    }
  }
  std::vector<uint8_t> record;
  const std::vector<uint8_t> body = EncodeRecord(key, layout);
  // The length counts the body without its own 4 bytes, as ParseListFile expects.
  Put32(record, static_cast<uint32_t>(body.size()));
  record.insert(record.end(), body.begin(), body.end());
  // The flush hands the record to the system, so it outlasts a crash of the process; only fsync
  // covers a loss of power. whole_end_ moves on after success alone, which makes it the right
  // place to cut back to.
  if (!WriteAll(file_, record.data(), record.size()) || std::fflush(file_) != 0) {
    // Whatever part of the record reached the file goes again.
    Disable("cannot be written", static_cast<int64_t>(whole_end_));
    return;
  }
  whole_end_ += record.size();
  dirty_ = true;
  const int64_t now = quelm::norvi_gpu::SteadyMs();
  // With the last fsync at 5000 ms, an append at 5600 only leaves dirty_ set, and a Sync at 6000
  // or later writes it through.
  if (now - last_sync_ms_ >= 1000) {
    fsync(fileno(file_));
    dirty_ = false;
    last_sync_ms_ = now;
  }
}

// Catches the records Append left unsynced when no further append follows. After Disable there is
// no open file, so it does nothing.
void PipelineList::Sync() {
  if (!dirty_ || file_ == nullptr) return;
  const int64_t now = quelm::norvi_gpu::SteadyMs();
  if (now - last_sync_ms_ < 1000) return;
  std::fflush(file_);
  fsync(fileno(file_));
  dirty_ = false;
  last_sync_ms_ = now;
}

}  // namespace norvi::gpu
