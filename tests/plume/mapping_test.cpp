// plume's numbering mapped to Vulkan's, value by value, against the Vulkan
// names of the same states.
#include <gtest/gtest.h>

#include "vulkan_internal.h"

namespace plume::vk {
namespace {

// Pins the translation from plume's enums to Vulkan's with tables of expected pairs. Each loop
// passes the plume value to ToVk, whose overload is chosen by the enum's type, and compares the
// result with the Vulkan name beside it. A mismatch prints the plume number and the loop goes on,
// so one run reports all wrong entries. The tables are written by hand: an enumerator missing from
// them goes untested without any warning, so a new one needs a row here.
TEST(PlumeToVulkan, BlendFactorsAndOperations) {
  // The names do not line up word for word: INV_ is Vulkan's ONE_MINUS_, and the BLEND_FACTOR and
  // BLEND_ALPHA pairs are the constant colour and constant alpha set on the pipeline or command
  // buffer.
  const std::pair<RenderBlend, VkBlendFactor> factors[] = {
      {RenderBlend::ZERO, VK_BLEND_FACTOR_ZERO},
      {RenderBlend::ONE, VK_BLEND_FACTOR_ONE},
      {RenderBlend::SRC_COLOR, VK_BLEND_FACTOR_SRC_COLOR},
      {RenderBlend::INV_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
      {RenderBlend::SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
      {RenderBlend::INV_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
      {RenderBlend::DEST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA},
      {RenderBlend::INV_DEST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
      {RenderBlend::DEST_COLOR, VK_BLEND_FACTOR_DST_COLOR},
      {RenderBlend::INV_DEST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR},
      {RenderBlend::SRC_ALPHA_SAT, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
      {RenderBlend::BLEND_FACTOR, VK_BLEND_FACTOR_CONSTANT_COLOR},
      {RenderBlend::INV_BLEND_FACTOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
      {RenderBlend::BLEND_ALPHA, VK_BLEND_FACTOR_CONSTANT_ALPHA},
      {RenderBlend::INV_BLEND_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
  };
  for (const auto& [p, v] : factors) EXPECT_EQ(v, ToVk(p)) << uint32_t(p);
  // The two subtractions are easy to swap: Vulkan's SUBTRACT is source minus destination and
  // REVERSE_SUBTRACT is destination minus source. With terms 0.75 and 0.25 they give 0.5 and -0.5.
  const std::pair<RenderBlendOperation, VkBlendOp> ops[] = {
      {RenderBlendOperation::ADD, VK_BLEND_OP_ADD},
      {RenderBlendOperation::SUBTRACT, VK_BLEND_OP_SUBTRACT},
      {RenderBlendOperation::REV_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT},
      {RenderBlendOperation::MIN, VK_BLEND_OP_MIN},
      {RenderBlendOperation::MAX, VK_BLEND_OP_MAX},
  };
  for (const auto& [p, v] : ops) EXPECT_EQ(v, ToVk(p)) << uint32_t(p);
}

// Covers the depth and stencil state and the way vertices are assembled, where a wrong entry would
// still make a valid pipeline that draws the wrong thing.
TEST(PlumeToVulkan, ComparisonsStencilOpsAndTopologies) {
  // For depth, Vulkan puts the incoming value on the left: a fragment at 0.25 over a stored 0.5
  // passes LESS and fails GREATER.
  const std::pair<RenderComparisonFunction, VkCompareOp> compares[] = {
      {RenderComparisonFunction::NEVER, VK_COMPARE_OP_NEVER},
      {RenderComparisonFunction::LESS, VK_COMPARE_OP_LESS},
      {RenderComparisonFunction::EQUAL, VK_COMPARE_OP_EQUAL},
      {RenderComparisonFunction::LESS_EQUAL, VK_COMPARE_OP_LESS_OR_EQUAL},
      {RenderComparisonFunction::GREATER, VK_COMPARE_OP_GREATER},
      {RenderComparisonFunction::NOT_EQUAL, VK_COMPARE_OP_NOT_EQUAL},
      {RenderComparisonFunction::GREATER_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL},
      {RenderComparisonFunction::ALWAYS, VK_COMPARE_OP_ALWAYS},
  };
  for (const auto& [p, v] : compares) EXPECT_EQ(v, ToVk(p)) << uint32_t(p);
  // Clamp and wrap differ only at the ends of the range: in an 8-bit stencil, incrementing 255
  // gives 255 with clamp and 0 with wrap, and decrementing 0 gives 0 or 255.
  const std::pair<RenderStencilOp, VkStencilOp> stencil[] = {
      {RenderStencilOp::KEEP, VK_STENCIL_OP_KEEP},
      {RenderStencilOp::ZERO, VK_STENCIL_OP_ZERO},
      {RenderStencilOp::REPLACE, VK_STENCIL_OP_REPLACE},
      {RenderStencilOp::INCREMENT_AND_CLAMP, VK_STENCIL_OP_INCREMENT_AND_CLAMP},
      {RenderStencilOp::DECREMENT_AND_CLAMP, VK_STENCIL_OP_DECREMENT_AND_CLAMP},
      {RenderStencilOp::INVERT, VK_STENCIL_OP_INVERT},
      {RenderStencilOp::INCREMENT_AND_WRAP, VK_STENCIL_OP_INCREMENT_AND_WRAP},
      {RenderStencilOp::DECREMENT_AND_WRAP, VK_STENCIL_OP_DECREMENT_AND_WRAP},
  };
  for (const auto& [p, v] : stencil) EXPECT_EQ(v, ToVk(p)) << uint32_t(p);
  // Lists and strips take the same vertices but build different primitives: six vertices make two
  // triangles as a list and four as a strip, or three lines against five. Patches are valid only
  // in a pipeline with tessellation shaders.
  const std::pair<RenderPrimitiveTopology, VkPrimitiveTopology> topologies[] = {
      {RenderPrimitiveTopology::POINT_LIST, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},
      {RenderPrimitiveTopology::LINE_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
      {RenderPrimitiveTopology::LINE_STRIP, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
      {RenderPrimitiveTopology::TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
      {RenderPrimitiveTopology::TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
      {RenderPrimitiveTopology::PATCH_LIST, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST},
  };
  for (const auto& [p, v] : topologies) EXPECT_EQ(v, ToVk(p)) << uint32_t(p);
}

// Checks the format table, then the helpers that classify formats by depth and stencil.
TEST(PlumeToVulkan, Formats) {
  // The numeric type matters as much as the size: the byte 0x80 reads as about 0.502 in UNORM and
  // as -1 in SNORM. BC1 maps to the RGBA variant, which keeps its one-bit transparency; the RGB
  // variant would read those texels as opaque black.
  const std::pair<RenderFormat, VkFormat> formats[] = {
      {RenderFormat::UNKNOWN, VK_FORMAT_UNDEFINED},
      {RenderFormat::R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
      {RenderFormat::R32G32B32_FLOAT, VK_FORMAT_R32G32B32_SFLOAT},
      {RenderFormat::R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
      {RenderFormat::R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_UNORM},
      {RenderFormat::R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_SNORM},
      {RenderFormat::R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT},
      {RenderFormat::R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
      {RenderFormat::R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_SNORM},
      {RenderFormat::B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM},
      {RenderFormat::R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
      {RenderFormat::R16G16_UNORM, VK_FORMAT_R16G16_UNORM},
      {RenderFormat::R16G16_SNORM, VK_FORMAT_R16G16_SNORM},
      {RenderFormat::D32_FLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT},
      {RenderFormat::R32_FLOAT, VK_FORMAT_R32_SFLOAT},
      {RenderFormat::R32_UINT, VK_FORMAT_R32_UINT},
      {RenderFormat::R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
      {RenderFormat::R8G8_SNORM, VK_FORMAT_R8G8_SNORM},
      {RenderFormat::R16_FLOAT, VK_FORMAT_R16_SFLOAT},
      {RenderFormat::R16_UNORM, VK_FORMAT_R16_UNORM},
      {RenderFormat::R16_UINT, VK_FORMAT_R16_UINT},
      {RenderFormat::R16_SNORM, VK_FORMAT_R16_SNORM},
      {RenderFormat::R8_UNORM, VK_FORMAT_R8_UNORM},
      {RenderFormat::R8_SNORM, VK_FORMAT_R8_SNORM},
      {RenderFormat::R8_UINT, VK_FORMAT_R8_UINT},
      {RenderFormat::D32_FLOAT, VK_FORMAT_D32_SFLOAT},
      {RenderFormat::BC1_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
      {RenderFormat::BC2_UNORM, VK_FORMAT_BC2_UNORM_BLOCK},
      {RenderFormat::BC3_UNORM, VK_FORMAT_BC3_UNORM_BLOCK},
      {RenderFormat::BC4_UNORM, VK_FORMAT_BC4_UNORM_BLOCK},
      {RenderFormat::BC5_UNORM, VK_FORMAT_BC5_UNORM_BLOCK},
      {RenderFormat::D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT},
  };
  for (const auto& [p, v] : formats) EXPECT_EQ(v, ToVk(p)) << uint32_t(p);
  // A combined format counts as depth as well as stencil.
  EXPECT_TRUE(IsDepthFormat(RenderFormat::D32_FLOAT_S8_UINT));
  EXPECT_TRUE(HasStencil(RenderFormat::D24_UNORM_S8_UINT));
  // R32_FLOAT has the same 32-bit float texel as D32_FLOAT, so the answer has to come from the
  // format itself and not from its size or number type.
  EXPECT_FALSE(IsDepthFormat(RenderFormat::R32_FLOAT));
}

}  // namespace
}  // namespace plume::vk
