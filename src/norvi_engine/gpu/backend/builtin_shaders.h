// Built-in shaders and utility pipelines: the push-constant records, the set-up steps and the blobs.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"

namespace norvi::gpu {

struct UtilityPush {
  float scale[2];       // 0
  float translate[2];   // 8
  uint32_t textureIndex;  // 16
  uint32_t samplerIndex;  // 20
  float param0;         // 24
  float param1;         // 28
};
static_assert(sizeof(UtilityPush) == 32);

struct TargetReadbackPush {
  uint32_t textureIndex;      // 0
  uint32_t width;             // 4
  uint32_t height;            // 8
  uint32_t scaleNumerator;    // 12
  uint32_t scaleDenominator;  // 16
  uint32_t pad0, pad1, pad2;  // 20, 24, 28
};
static_assert(sizeof(TargetReadbackPush) == 32);

struct StreamConvertPush {
  uint32_t source;            // 0
  uint32_t sourceOffset;      // 4 (words)
  uint32_t destOffset;        // 8 (words)
  uint32_t vertices;          // 12
  uint32_t guestStrideWords;  // 16
  uint32_t hostStrideWords;   // 20
  uint32_t elementCount;      // 24
  uint32_t pad;               // 28
  uint32_t elements[4][4];    // 32: two element descriptors of two words per entry
};
static_assert(sizeof(StreamConvertPush) == 96);

// Stream element descriptor, word 0: offset in words within the guest vertex
// (bits 0-15), destination offset in words within the host vertex (bits
// 16-31); word 1: format (below).
enum StreamFormat : uint32_t {
  kStreamWord32 = 0,   // one 32-bit word, byte-swapped
  kStreamFloat32x2 = 1,
  kStreamFloat32x3 = 2,
  kStreamFloat32x4 = 3,
  kStreamUnorm8x4 = 4,   // four normalised bytes -> four floats
  kStreamSnorm16x2 = 5,  // two signed normalised 16-bit -> two floats
  kStreamFloat16x2 = 6,  // two half floats -> two floats
  kStreamUint10_11_11 = 7,  // unsigned normalised 11:11:10 -> three floats
};

// Specialization constant ids the built-in shaders size their tables by.
inline constexpr uint32_t kSpecTextureCount = 0;
inline constexpr uint32_t kSpecSamplerCount = 1;

enum class BuiltinShader : uint32_t {
  kPresentVs, kPresentPs, kResolveCopyPs, kDepthResolvePs, kDepthResolveMsPs, kTextureMipPs,
  kRectangleListGs, kRectangleListHs, kRectangleListDs, kPointSpriteGs, kPointSpriteHs, kPointSpriteDs,
  kStreamConvertCs, kTargetReadbackCs, kCount
};
HostShaderBlob BuiltinBlob(BuiltinShader which);
const char* BuiltinName(BuiltinShader which);

// Tests replace a blob (an empty one makes the shader missing).
void SetBuiltinBlobForTesting(BuiltinShader which, const HostShaderBlob* blob);

// The expansion shaders pass every varying of the translated shaders: 23
// four-component interpolators, the point coordinate and the point size.
inline constexpr uint32_t kExpansionVaryingComponents = 23 * 4 + 2 + 1;

// Whether the device's geometry shaders can take and give the expansion
// shaders' varyings; a device whose limits are smaller expands rectangles
// and points as one without geometry shaders does.
inline bool GeometryExpansionFits(const plume::RenderDeviceCapabilities& caps) {
  return caps.geometryShader && caps.maxGeometryInputComponents >= kExpansionVaryingComponents &&
         caps.maxGeometryOutputComponents >= kExpansionVaryingComponents;
}

// Set-up steps (state mutex held).
bool BuildUtilityLayout(VideoState& state);
bool BuildPresentPipeline(VideoState& state);
bool BuildDepthResolvePipelines(VideoState& state);
void BuildRectangleListShader(VideoState& state);
void BuildStreamConvertPipeline(VideoState& state);
void BuildTargetReadbackPipeline(VideoState& state);

// The specialization constants every pipeline over the tables passes.
struct TableSpec {
  plume::RenderSpecConstant constants[2];
};
TableSpec TableSpecConstants(const VideoState& state);

namespace detail {
std::unique_ptr<plume::RenderDescriptorSet> CreateStreamConvertSet(VideoState& state);
std::unique_ptr<plume::RenderDescriptorSet> CreateTargetReadbackSet(VideoState& state);
}  // namespace detail

}  // namespace norvi::gpu
