// Stands for the generated shader table where a binary links none (tests,
// builds without the title's shaders): an empty table of the current
// layout. Weak, so the generated table linked as objects wins. Kept in a
// unit of its own so no reader folds these values.
#include "shader_cache.h"

__attribute__((weak)) ShaderCacheEntry g_shaderCacheEntries[1] = {};
__attribute__((weak)) ShaderVertexInput g_shaderVertexInputs[1] = {};
__attribute__((weak)) ShaderLiteral g_shaderLiterals[1] = {};
__attribute__((weak)) extern const uint8_t g_compressedSpirvCache[1] = {0};
__attribute__((weak)) extern const size_t g_spirvCacheCompressedSize = 0;
__attribute__((weak)) extern const size_t g_spirvCacheDecompressedSize = 0;
__attribute__((weak)) extern const size_t g_shaderCacheEntryCount = 0;
__attribute__((weak)) extern const uint32_t g_shaderCacheLayout = kShaderCacheLayout;
