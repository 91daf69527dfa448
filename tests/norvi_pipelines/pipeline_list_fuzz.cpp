// Any bytes as a pipeline list file: parsing stays inside the file, and a
// record either fails to decode or gives a key a pipeline can be made of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rows = [] {
    for (int i = 0; i < 4; ++i) {
      g_shaderCacheEntries[i] = ShaderCacheEntry{};
      g_shaderCacheEntries[i].hash = uint64_t{0x10} * (i + 1);
    }
    return true;
  }();
  (void)rows;
  const std::vector<uint8_t> file(data, data + size);
  const norvi::gpu::ListFileContents c = norvi::gpu::ParseListFile(file);
  if (c.whole_end > file.size()) std::abort();
  for (const auto& record : c.records) {
    norvi::gpu::PrebuildJob job;
    if (!norvi::gpu::DecodeRecord(record.data(), record.size(), job)) continue;
    if (!norvi::gpu::PipelineKeyBuildable(job.key, job.layout)) std::abort();
    if (job.key.vs() == nullptr) std::abort();
  }
  // The record alone, as the walk hands it over.
  norvi::gpu::PrebuildJob job;
  if (norvi::gpu::DecodeRecord(data, size, job) && !norvi::gpu::PipelineKeyBuildable(job.key, job.layout)) std::abort();
  return 0;
}
