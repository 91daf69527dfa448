/*
 * Identifies a shader container by a hash of its bytes and looks that hash up in the table linked
 * into the program. The same hash then names the capture file when the look-up finds nothing, and
 * a set of hashes keeps each capture to one attempt. Host shaders are created and destroyed
 * through two function pointers that start out null; until they are installed, creation answers
 * null and destruction does nothing.
 */
#include "shader_library.h"

#include <fmt/format.h>
#include <rex/logging.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>

#include "guest_memory.h"

namespace norvi::gpu {

namespace {

std::mutex g_capture_mutex;
std::unordered_set<uint64_t> g_captured;  // guarded by g_capture_mutex
std::filesystem::path g_capture_folder;   // guarded by g_capture_mutex; empty: the default

std::atomic<plume::RenderShader* (*)(const ShaderCacheEntry&)> g_create{nullptr};
std::atomic<void (*)(plume::RenderShader*)> g_destroy{nullptr};

// Linux names the running executable through this link. If it cannot be read, the folder is
// relative to the current directory.
std::filesystem::path DefaultCaptureFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / "shader_capture";
}

}  // namespace

// Adding in 64 bits keeps the carry: sizes 0xFFFFFFFF and 1 give 0x100000000 rather than 0, so a
// caller can reject them.
uint64_t ShaderContainerExtent(const uint8_t* container) {
  return uint64_t{morvex::util::LoadBE32(container + 4)} + morvex::util::LoadBE32(container + 8);
}

uint64_t HashShaderContainer(const uint8_t* container) {
  return XXH3_64bits(container, static_cast<size_t>(ShaderContainerExtent(container)));
}

bool GameShadersBuiltIn() { return g_spirvCacheCompressedSize != 0; }

const ShaderCacheEntry* FindShaderEntry(uint64_t hash) {
  if (g_shaderCacheLayout != kShaderCacheLayout) {
    static std::once_flag once;
    std::call_once(once, [] {
      REX_ERROR(rex::LogGpu(), "Shader cache layout {} does not match the renderer's {}; rebuild it",
                g_shaderCacheLayout, kShaderCacheLayout);
    });
    return nullptr;
  }
  const ShaderCacheEntry* first = g_shaderCacheEntries;
  const ShaderCacheEntry* last = g_shaderCacheEntries + g_shaderCacheEntryCount;
  // A binary search, so the rows must be sorted by ascending hash. It may stop at the end or at a
  // larger hash; both mean there is no such row.
  const ShaderCacheEntry* it =
      std::lower_bound(first, last, hash, [](const ShaderCacheEntry& e, uint64_t h) { return e.hash < h; });
  return it != last && it->hash == hash ? it : nullptr;
}

void SetShaderCaptureFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_capture_mutex);
  g_capture_folder = folder;
}

void CaptureMissingShader(const uint8_t* container, bool pixel, uint64_t hash) {
  if (container == nullptr) return;
  // Held through the file write, so captures run one at a time and the folder cannot change
  // midway.
  std::lock_guard lock(g_capture_mutex);
  // Failures are not retried either.
  if (!g_captured.insert(hash).second) return;
  const std::filesystem::path folder = g_capture_folder.empty() ? DefaultCaptureFolder() : g_capture_folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path file = folder / fmt::format("{}_{:016x}.bin", pixel ? "ps" : "vs", hash);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(reinterpret_cast<const char*>(container), static_cast<std::streamsize>(ShaderContainerExtent(container)));
  // Closing flushes the buffer, so a write that fails only now still reaches the check below.
  if (out) out.close();
  if (!out) {
    REX_ERROR(rex::LogGpu(), "Shader {:016X} is not in the shader cache and could not be captured to {}", hash,
              file.string());
    return;
  }
  REX_WARN(rex::LogGpu(), "Shader {:016X} is not in the shader cache: captured to {}, the next build adds it", hash,
           file.string());
}

void SetHostShaderServices(const HostShaderServices& services) {
  g_create.store(services.create, std::memory_order_release);
  g_destroy.store(services.destroy, std::memory_order_release);
}

plume::RenderShader* CreateCachedShader(const ShaderCacheEntry& entry) {
  auto* create = g_create.load(std::memory_order_acquire);
  return create != nullptr ? create(entry) : nullptr;
}

void DestroyCachedShader(plume::RenderShader* shader) {
  if (shader == nullptr) return;
  if (auto* destroy = g_destroy.load(std::memory_order_acquire)) destroy(shader);
}

}  // namespace norvi::gpu
