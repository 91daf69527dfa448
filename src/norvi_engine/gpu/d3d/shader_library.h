// The shader library as the shader records use it (first form): container
// hashing, the look-up in the shader table linked into the program, the
// capture of containers the table lacks, and host shader creation through
// services the renderer installs. The SPIR-V package reader and the
// renderer's own creation come with the renderer's shader library.
//
// Threads: every function may run on any thread; capture has its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>

#include "shader_cache.h"

namespace plume {
class RenderShader;
}

namespace norvi::gpu {

// The Xenos container's header size (big-endian word 1) plus its microcode
// size (word 2): the bytes the hash covers. The caller has checked that the
// first 12 bytes are readable.
uint64_t ShaderContainerExtent(const uint8_t* container);
// XXH3-64 of the container's first ShaderContainerExtent bytes, which the
// caller has checked are readable.
uint64_t HashShaderContainer(const uint8_t* container);

// Whether this build carries the title's shaders compiled in: the table
// the program links has SPIR-V of its own. When it does not, every shader
// comes from the SPIR-V package beside the executable.
bool GameShadersBuiltIn();

// The shader table row of `hash`, or null. A table of another layout finds
// nothing (reported once).
const ShaderCacheEntry* FindShaderEntry(uint64_t hash);

// Writes the container (header and microcode) as "vs_"/"ps_" + 16 hex
// digits + ".bin" to the capture folder, once per hash per run.
void CaptureMissingShader(const uint8_t* container, bool pixel, uint64_t hash);
// The capture folder; by default "shader_capture" beside the executable.
void SetShaderCaptureFolder(const std::filesystem::path& folder);

// Host shader creation, installed by the renderer (nothing is created
// before). `create` answers an owned shader or null; `destroy` frees one.
struct HostShaderServices {
  plume::RenderShader* (*create)(const ShaderCacheEntry& entry) = nullptr;
  void (*destroy)(plume::RenderShader* shader) = nullptr;
};
void SetHostShaderServices(const HostShaderServices& services);
// Null without services or when the creation fails.
plume::RenderShader* CreateCachedShader(const ShaderCacheEntry& entry);
void DestroyCachedShader(plume::RenderShader* shader);

// The pipeline prebuild hears of each shader that got a record (null does
// nothing). Defined by the draw translation (its placeholder until then).
void PipelineShaderLoaded(const ShaderCacheEntry* entry);
// The draw translation forgets a destroyed declaration it cached. Renderer
// state mutex held.
void ForgetVertexDeclarationLocked(uint32_t address);

}  // namespace norvi::gpu
