// The pipeline list file pipeline_list.bin: every key built in a run, with
// the vertex layout it was built with, so that the next run can build the
// same pipelines ahead of the draws that need them.
//
// File (little-endian): "NVPL", u32 version 4, u32 key size 192, u32 stream
// slot count 16, then records until the end: u32 length L and L bytes:
//   0    192 bytes  the key, VS/PS entries replaced by their table hashes
//   192  16 x 5     stream slots 0..15: u8 in use, u32 stride
//   272  u32        input element count (at most 64)
//   276  elements   u8 name length n, n bytes, u32 semantic index,
//                   u32 location, u32 format, u32 stream slot, u32 offset
// Version 3 files (key size 184) are read with 8 zero bytes inserted as key
// bytes 184-191.
//
// Threads: the parse and codec functions are pure; PipelineList belongs to
// the render thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "host_vertex_layout.h"
#include "pipeline_key.h"

namespace plume {
class RenderPipeline;
}

namespace norvi::gpu {

inline constexpr uint32_t kPipelineListMagic = 0x4C50564E;  // "NVPL"
inline constexpr uint32_t kPipelineListHeaderBytes = 16;
inline constexpr uint32_t kPipelineListSlots = 16;
inline constexpr uint32_t kMaxListElements = 64;

// One pipeline to build ahead: the decoded record. Not copyable: the
// layout's element names point into `names`.
struct PrebuildJob {
  PipelineKey key;  // entries resolved
  uint64_t hash = 0;
  HostVertexLayout layout;
  std::vector<std::unique_ptr<std::string>> names;
  uint32_t state = 0;  // 0 queued, 1 building, 2 done
  std::unique_ptr<plume::RenderPipeline> pipeline;
  uint32_t pending = 0;  // its shaders the title has not created yet

  PrebuildJob();
  ~PrebuildJob();
  PrebuildJob(const PrebuildJob&) = delete;
  PrebuildJob& operator=(const PrebuildJob&) = delete;
};

std::vector<uint8_t> EncodeRecord(const PipelineKey& key, const HostVertexLayout& layout);
// False for a record that is short, names a shader the table lacks, lists
// more than 64 elements, or whose key could not be built (unknown formats,
// more than 4 targets, ...). The key is fitted to this run's switches and
// hashed.
bool DecodeRecord(const uint8_t* bytes, size_t n, PrebuildJob& job);

// What a list file holds, before its records are decoded.
struct ListFileContents {
  enum class Kind {
    kForeign,  // does not begin with "NVPL": somebody else's file, left alone
    kBad,      // "NVPL" with a header this build does not read: replaced
    kV4,
    kV3,
  };
  Kind kind = Kind::kForeign;
  // Record bodies in version 4 form (version 3 ones converted).
  std::vector<std::vector<uint8_t>> records;
  // End of the last whole record: a trailing partial record starts here.
  uint64_t whole_end = 0;
};
ListFileContents ParseListFile(std::span<const uint8_t> bytes);

// The version 4 file of `records`.
std::vector<uint8_t> ListFileBytes(const std::vector<std::vector<uint8_t>>& records);

// Reads the list at `path` into jobs (each hash once; `listed` gets their
// hashes). A foreign file is left alone and answers false: no list is kept
// this run. A bad list is deleted; a version 3 list is rewritten as version
// 4 through a temporary file; a trailing partial record is cut off.
bool LoadList(const std::filesystem::path& path, std::vector<std::unique_ptr<PrebuildJob>>& jobs,
              std::unordered_set<uint64_t>& listed);

// The list writer (render thread).
class PipelineList {
 public:
  ~PipelineList();
  // Where the list lives; `usable` false keeps it from ever being written.
  void Reset(const std::filesystem::path& path, bool usable);
  std::unordered_set<uint64_t>& listed() { return listed_; }
  // Appends the key's record unless listed already. A write that fails cuts
  // the file back to its last whole record and disables the list.
  void Append(const PipelineKey& key, uint64_t hash, const HostVertexLayout& layout);
  // fsync at most once a second while records were written.
  void Sync();
  bool disabled() const { return disabled_; }

 private:
  // Closes the file and, with `cut_to` >= 0, cuts it to that many bytes.
  void Disable(const char* why, int64_t cut_to);
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool disabled_ = false;
  bool dirty_ = false;
  int64_t last_sync_ms_ = 0;
  uint64_t whole_end_ = 0;
  std::unordered_set<uint64_t> listed_;
};

}  // namespace norvi::gpu
