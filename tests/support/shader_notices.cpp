// Stands for the draw translation's two shader notices in test binaries
// that link the hooks without the renderer (and so without the draw
// translation's placeholder): no prebuild and no declaration cache.
#include "shader_library.h"

namespace norvi::gpu {
void PipelineShaderLoaded(const ShaderCacheEntry*) {}
void ForgetVertexDeclarationLocked(uint32_t) {}
}  // namespace norvi::gpu
