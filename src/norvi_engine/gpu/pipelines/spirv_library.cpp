/*
 * Supplies the SPIR-V of a shader table entry and makes host shaders from it on the Vulkan
 * backend. A request first looks in the package beside the executable, which is opened and parsed
 * on the first need, and falls back to the cache built into the program, which is decompressed
 * once. The package is written under its mutex and read without it after the ready flag is set.
 * InstallRendererShaderServices passes this path to the shader library as its create and destroy
 * functions.
 */
#include "spirv_library.h"

#include <rex/cvar.h>
#include <rex/logging.h>
#include <xxhash.h>
#include <zstd.h>

#include <fstream>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/runtime_exports.h"
#include "gpu/render/draw_translation.h"
#include "shader_library.h"
#include "smolv/smolv.h"
#include "spirv_package_reader.h"

REX_FLAG_STRING(norvi_shader_capture_dir, "shader_capture", "Trindelvox/Graphics",
                "Folder, relative to the executable's folder, for shader containers missing from the shader table")
REX_FLAG_STRING(norvi_spirv_package, "vulkan_spirv.bin", "Trindelvox/Graphics",
                "The SPIR-V package beside the executable; ignored when the build has the shaders built in")
REX_FLAG_STRING(norvi_export_spirv_package, "", "Trindelvox/Graphics",
                "Write the built-in game shaders as a SPIR-V package to this path at startup (tests)")

namespace norvi::gpu {

using morvex::shader_package::PackageEntry;

namespace {

// A SPIR-V module starts with a header of five 32-bit words, so anything shorter than 20 bytes
// cannot be one.
constexpr size_t kMinimumModule = 20;

// `view` is parsed from `bytes`, so the bytes must stay as they are while the view is in use.
struct Package {
  bool opened = false;
  std::string path;  // for messages
  std::vector<uint8_t> bytes;
  SpirvPackageView view;
};

std::mutex g_package_mutex;  // guards opening; the package is read only after
Package g_package;
// Set with release order after the package is filled, so a thread that reads true also sees the
// finished package.
std::atomic<bool> g_package_ready{false};

std::mutex g_missing_mutex;
std::unordered_set<uint64_t> g_missing;  // hashes reported without SPIR-V

std::once_flag g_builtin_once;
std::vector<uint8_t> g_builtin;  // the decompressed built-in cache
std::atomic<uint64_t> g_host_bytes{0};

// Decompresses the cache on the first call while other threads wait. The once flag is spent even
// on failure, so a bad or absent cache stays an empty vector and is not tried again.
const std::vector<uint8_t>& BuiltInCache() {
  std::call_once(g_builtin_once, [] {
    if (g_spirvCacheCompressedSize == 0) return;
    g_builtin.resize(g_spirvCacheDecompressedSize);
    const size_t got =
        ZSTD_decompress(g_builtin.data(), g_builtin.size(), g_compressedSpirvCache, g_spirvCacheCompressedSize);
    // A result of the wrong length is treated like an error, as the entries' offsets refer to the
    // full size.
    if (ZSTD_isError(got) || got != g_spirvCacheDecompressedSize) {
      REX_ERROR(rex::LogGpu(), "{} shader cache decompression failed", "SPIR-V");
      g_builtin.clear();
      g_builtin.shrink_to_fit();
    }
    g_host_bytes.fetch_add(g_builtin.capacity(), std::memory_order_relaxed);
  });
  return g_builtin;
}

// The entry's built-in module, or empty.
std::vector<uint8_t> BuiltInSpirv(const ShaderCacheEntry& entry) {
  std::vector<uint8_t> out;
  if (entry.spirvSize == 0) return out;
  const std::vector<uint8_t>& cache = BuiltInCache();
  // The sum is taken in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 stays above the cache
  // size instead of becoming 0x10.
  if (cache.empty() || uint64_t{entry.spirvOffset} + entry.spirvSize > cache.size()) return out;
  const uint8_t* smolv = cache.data() + entry.spirvOffset;
  const size_t size = smolv::GetDecodedBufferSize(smolv, entry.spirvSize);
  out.resize(size);
  // The size is tested first, so no decoding is tried when the data does not announce a plausible
  // module.
  if (size < kMinimumModule || !smolv::Decode(smolv, entry.spirvSize, out.data(), out.size())) {
    REX_ERROR(rex::LogGpu(), "SPIR-V decode failed for shader {:016X}", entry.hash);
    out.clear();
  }
  return out;
}

// Writes the built-in shaders as a package (the table's own SMOL-V turned
// into the package the builder writes).
void ExportBuiltInSpirvPackage() {
  const std::filesystem::path path = quelm::norvi_gpu::NextToExecutable(norvi_export_spirv_package());
  std::vector<std::vector<uint8_t>> modules;
  std::vector<morvex::shader_package::PackageSource> sources;
  const std::vector<uint8_t>& cache = BuiltInCache();
  for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
    const ShaderCacheEntry& e = g_shaderCacheEntries[i];
    if (e.spirvSize == 0 || cache.empty() || uint64_t{e.spirvOffset} + e.spirvSize > cache.size()) continue;
    // The source only refers to the cache's bytes, which remain in place for the rest of the run.
    sources.push_back({e.hash, std::span<const uint8_t>(cache.data() + e.spirvOffset, e.spirvSize)});
  }
  std::string lines;
  uint32_t written = 0;
  const std::vector<uint8_t> file = morvex::shader_package::BuildSpirvPackage(sources, lines, written);
  std::string error;
  if (morvex::shader_package::WriteWholeFile(path, file, error)) {
    REX_INFO(rex::LogGpu(), "norvi_export_spirv_package: {} shaders written to {}", written, path.string());
  } else {
    REX_ERROR(rex::LogGpu(), "norvi_export_spirv_package: could not write {}", path.string());
  }
}

// Goes through the shader table, not the package, so extra shaders in the package are not noticed.
uint32_t MissingFromPackage(const SpirvPackageView& view) {
  uint32_t missing = 0;
  for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
    if (view.Find(g_shaderCacheEntries[i].hash) == nullptr) ++missing;
  }
  return missing;
}

// Runs under the package mutex, called by SpirvPackage. It returns nothing: on failure the view is
// simply not attached, and the caller marks the package opened all the same, so messages appear
// once and the file is not tried again.
void OpenPackage(Package& p) {
  if (!norvi_export_spirv_package().empty()) ExportBuiltInSpirvPackage();
  const std::filesystem::path path = quelm::norvi_gpu::NextToExecutable(norvi_spirv_package());
  // Set before the first return, because later messages about single shaders name this path too.
  p.path = path.string();
  if (GameShadersBuiltIn()) {
    std::error_code ec;
    // The error code form keeps a file system error from throwing; it then counts as no file.
    if (std::filesystem::exists(path, ec)) {
      REX_INFO(rex::LogGpu(), "{} ignored: this build has the game shaders built in (the file can be deleted)", p.path);
    }
    return;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    REX_ERROR(rex::LogGpu(),
              "No {} and no game shaders built in: nothing of the game is drawn. Make the package from your own copy of "
              "the game: run extract_assets.bat, or python make_shaders.py beside morvex.exe",
              p.path);
    return;
  }
  // The file was opened at its end, so the position is its size. An empty file or a failed query
  // gives less than 1 and is reported below along with a short read.
  const std::streamoff size = in.tellg();
  if (size >= 1) {
    p.bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(p.bytes.data()), size);
  }
  if (size < 1 || !in) {
    REX_ERROR(rex::LogGpu(), "{}: could not be read", p.path);
    p.bytes.clear();
    return;
  }
  p.view = ParseSpirvPackage(p.bytes);
  switch (p.view.status) {
    case SpirvPackageView::Status::kTooShort:
      return;
    case SpirvPackageView::Status::kNotPackage:
      REX_ERROR(rex::LogGpu(), "{}: not a SPIR-V package this build reads", p.path);
      return;
    case SpirvPackageView::Status::kBadEntry:
      REX_ERROR(rex::LogGpu(), "{}: entry {} out of bounds or out of order", p.path, p.view.bad_entry);
      return;
    case SpirvPackageView::Status::kAttached:
      break;
  }
  // Gaps do not reject the package. It stays in use, and each missing shader is looked for in the
  // built-in cache.
  const uint32_t missing = MissingFromPackage(p.view);
  if (missing != 0) {
    REX_ERROR(rex::LogGpu(), "{}: {} shaders, {} of the shader table's {} missing (made for another build?)", p.path,
              p.view.entries.size(), missing, g_shaderCacheEntryCount);
  } else {
    REX_INFO(rex::LogGpu(), "SPIR-V package {}: {} shaders, {} KB", p.path, p.view.entries.size(),
             p.bytes.size() / 1024);
  }
}

bool VulkanBackend() { return detail::LatchBackend() == Backend::kVulkan; }

}  // namespace

const SpirvPackageView& SpirvPackage() {
  // Once the flag is set, calls take no lock. Before that, the second test under the mutex keeps a
  // thread that waited from opening the package again.
  if (!g_package_ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_package_mutex);
    if (!g_package.opened) {
      OpenPackage(g_package);
      g_package.opened = true;
      g_package_ready.store(true, std::memory_order_release);
    }
  }
  return g_package.view;
}

// Returns null on another backend, without a device, or when no module can be had. The caller owns
// the shader.
std::unique_ptr<plume::RenderShader> CreateCachedShader(plume::RenderDevice* device, const ShaderCacheEntry& entry) {
  if (device == nullptr || !VulkanBackend()) return nullptr;
  const SpirvPackageView& view = SpirvPackage();
  std::vector<uint8_t> spirv;
  if (const PackageEntry* packaged = view.Find(entry.hash)) {
    // A packaged module that fails to decompress ends the request; the built-in cache is used only
    // for hashes the package lacks.
    if (!DecompressPackagedSpirv(view, *packaged, spirv)) {
      REX_ERROR(rex::LogGpu(), "{}: shader {:016X} could not be decompressed", g_package.path, entry.hash);
      return nullptr;
    }
  } else {
    spirv = BuiltInSpirv(entry);
  }
  if (spirv.empty()) {
    std::lock_guard lock(g_missing_mutex);
    // The insert succeeds once per hash, so repeated requests for the same shader log a single
    // message.
    if (g_missing.insert(entry.hash).second) {
      REX_ERROR(rex::LogGpu(), "Shader {:016X} has no SPIR-V: not built in and not in {}", entry.hash, g_package.path);
    }
    return nullptr;
  }
  return device->createShader(spirv.data(), spirv.size(), "main", plume::RenderShaderFormat::SPIRV);
}

// The package stores the mask ready made. For a built-in shader the whole module is decoded again
// on each call and scanned, which makes that path much dearer.
void ShaderBoolSpecMask(const ShaderCacheEntry& entry, uint32_t mask[8]) {
  for (int k = 0; k < 8; ++k) mask[k] = 0;
  if (!VulkanBackend()) return;
  if (const PackageEntry* packaged = SpirvPackage().Find(entry.hash)) {
    for (int k = 0; k < 8; ++k) mask[k] = packaged->spec_mask[k];
    return;
  }
  const std::vector<uint8_t> spirv = BuiltInSpirv(entry);
  const morvex::shader_package::ModuleFacts facts = morvex::shader_package::ReadModuleFacts(spirv);
  for (int k = 0; k < 8; ++k) mask[k] = facts.spec_mask[k];
}

// Identifies the package by entry count and a hash of the whole file, so any change to its content
// is expected to change the text. It is empty when no package is attached. The file is hashed on
// each call.
std::string SpirvPackageKey() {
  const SpirvPackageView& view = SpirvPackage();
  if (!view.attached()) return {};
  return fmt::format("|package {} {:016X}", view.entries.size(), XXH3_64bits(view.file.data(), view.file.size()));
}

// Counts the decompressed built-in cache only; the package's bytes are not added.
uint64_t ShaderCacheHostBytes() { return g_host_bytes.load(std::memory_order_relaxed); }

void InstallRendererShaderServices() {
  SetShaderCaptureFolder(quelm::norvi_gpu::NextToExecutable(norvi_shader_capture_dir()));
  HostShaderServices services;
  services.create = [](const ShaderCacheEntry& entry) -> plume::RenderShader* {
    // Ownership leaves the unique pointer here and ends in the destroy function below, so each
    // created shader must come back through it.
    return CreateCachedShader(Video::Device(), entry).release();
  };
  services.destroy = [](plume::RenderShader* shader) { delete shader; };
  SetHostShaderServices(services);
}

// No thread may still use a view obtained earlier, since its bytes are released here. The built-in
// cache is kept, as its once flag cannot be rearmed.
void ResetSpirvPackageForTesting() {
  std::lock_guard lock(g_package_mutex);
  g_package = Package{};
  g_package_ready.store(false, std::memory_order_release);
  std::lock_guard missing(g_missing_mutex);
  g_missing.clear();
}

}  // namespace norvi::gpu
