// Stands for the generated shader table in the shader and pipeline tests:
// four rows the tests fill at run time (hashes of containers they build,
// vertex inputs).
#include "shader_cache.h"

ShaderCacheEntry g_shaderCacheEntries[4] = {};
ShaderVertexInput g_shaderVertexInputs[16] = {};
ShaderLiteral g_shaderLiterals[1] = {};
extern const uint8_t g_compressedSpirvCache[1] = {0};
extern const size_t g_spirvCacheCompressedSize = 0;
extern const size_t g_spirvCacheDecompressedSize = 0;
extern const size_t g_shaderCacheEntryCount = 4;
extern const uint32_t g_shaderCacheLayout = kShaderCacheLayout;
