// The renderer's shader library: host shaders for shader table entries,
// made from the SPIR-V package beside the executable (or the table's own
// built-in SPIR-V, empty in this build), their boolean specialisation masks,
// and the package's identity for caches.
//
// The package is read once per process, by the first caller, and kept for
// the run; it is never reopened, even when it was missing.
//
// Threads: any (render thread, prebuild workers, guest threads through the
// shader records). Opening and decompression happen once; look-ups read an
// attached package without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shader_cache.h"

namespace plume {
class RenderDevice;
class RenderShader;
}  // namespace plume

namespace norvi::gpu {

struct SpirvPackageView;

// An owned host shader for `entry`, or null (null device, another backend,
// no SPIR-V: logged once per hash; a packaged module that does not
// decompress: logged every time).
std::unique_ptr<plume::RenderShader> CreateCachedShader(plume::RenderDevice* device, const ShaderCacheEntry& entry);

// The eight words of the entry's boolean specialisation mask (zeros when no
// SPIR-V names one).
void ShaderBoolSpecMask(const ShaderCacheEntry& entry, uint32_t mask[8]);

// "|package <count> <XXH3 of the file>" with a package attached, else "".
std::string SpirvPackageKey();
// Bytes the decompressed built-in SPIR-V holds.
uint64_t ShaderCacheHostBytes();

// Has the shader records create their host shaders here, on the renderer's
// device, and captures missing containers into the configured folder.
// Called once the device exists.
void InstallRendererShaderServices();

// The package as opened (opens it on first use); for the records' users and
// tests.
const SpirvPackageView& SpirvPackage();

// Tests: forget the opened package, so that the next use reads the file the
// key names again.
void ResetSpirvPackageForTesting();

}  // namespace norvi::gpu
