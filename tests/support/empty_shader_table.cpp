// Stands for the generated shader table in test binaries that link none:
// an empty table of the current layout. Kept in a unit of its own so no
// reader folds these values.
#include "shader_cache.h"

ShaderCacheEntry g_shaderCacheEntries[1] = {};
ShaderVertexInput g_shaderVertexInputs[1] = {};
ShaderLiteral g_shaderLiterals[1] = {};
extern const uint8_t g_compressedSpirvCache[1] = {0};
extern const size_t g_spirvCacheCompressedSize = 0;
extern const size_t g_spirvCacheDecompressedSize = 0;
extern const size_t g_shaderCacheEntryCount = 0;
extern const uint32_t g_shaderCacheLayout = kShaderCacheLayout;
