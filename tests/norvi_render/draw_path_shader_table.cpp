// Stands for the generated shader table in the draw path's tests: no shaders, and the literal rows of one test shader (c10 = (1, 2, 3, 4), then c2).
#include "shader_cache.h"

ShaderCacheEntry g_shaderCacheEntries[1] = {};
ShaderVertexInput g_shaderVertexInputs[1] = {};
ShaderLiteral g_shaderLiterals[2] = {
    {10, {0x3F800000, 0x40000000, 0x40400000, 0x40800000}},
    {2, {0x11111111, 0x22222222, 0x33333333, 0x44444444}},
};
extern const uint8_t g_compressedSpirvCache[1] = {0};
extern const size_t g_spirvCacheCompressedSize = 0;
extern const size_t g_spirvCacheDecompressedSize = 0;
extern const size_t g_shaderCacheEntryCount = 0;
extern const uint32_t g_shaderCacheLayout = kShaderCacheLayout;
