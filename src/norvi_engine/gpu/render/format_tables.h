// Fixed translations from the guest's Xenos / Direct3D numbering to plume's
// terms: colour and depth target formats, blend, comparison and stencil
// states, and the texture format table the upload path reads.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>

#include "plume/plume_render_interface.h"

namespace norvi::gpu {

using GpuColorFormat = uint32_t;    // colour render-target format, 0..15
using GpuTextureFormat = uint32_t;  // texture format, 0..63

struct TextureFormatInfo {
  uint32_t format = 0;        // plume render format; 0: not supported
  uint8_t conversion = 0;     // TexelConversion
  uint32_t block = 1;         // block width and height in texels (1 or 4)
  uint32_t guest_bytes = 0;   // per block (per texel when block is 1)
  uint32_t host_bytes = 0;    // per block (a decoded block for CTX1)
  uint8_t compressed = 0;     // uploaded block for block
  uint8_t block_decoded = 0;  // guest blocks decoded into host texels
};

plume::RenderFormat ColorTargetFormat(GpuColorFormat format);
plume::RenderFormat DepthTargetFormat();
// The 24-bit unorm depth target exists only on the console backend; on
// Vulkan every guest depth format gets D32_FLOAT_S8_UINT.
plume::RenderFormat DepthTargetFormat(uint32_t guest_format_word);
plume::RenderBlend ConvertBlendFactor(uint32_t guest_factor);
plume::RenderBlendOperation ConvertBlendOp(uint32_t guest_op);
plume::RenderComparisonFunction ConvertCompareFunction(uint32_t guest_function);
plume::RenderStencilOp ConvertStencilOp(uint32_t guest_op);
// `is_signed` picks the signed host format for the rows that have one.
TextureFormatInfo GetTextureFormatInfo(GpuTextureFormat format, bool is_signed);

}  // namespace norvi::gpu
