/*
 * Maps guest format and state numbers to the values plume takes, each function working from its
 * arguments alone and keeping nothing between calls. Numbers without a case of their own fall to a
 * default: a usable value for targets and blending, but an empty row for textures. Target formats
 * and render states come back as a single enum value. A texture lookup returns a whole row,
 * because the upload also needs the texel conversion and the block sizes on both sides.
 */
#include "gpu/render/format_tables.h"

#include "gpu/render/texel_conversion.h"

namespace norvi::gpu {

using plume::RenderFormat;

RenderFormat ColorTargetFormat(GpuColorFormat format) {
  switch (format) {
    case 2: return RenderFormat::R16G16B16A16_UNORM;  // 2_10_10_10 keeps its precision
    case 3: return RenderFormat::R16G16B16A16_FLOAT;  // 2_10_10_10_FLOAT
    case 4: return RenderFormat::R16G16_SNORM;
    case 5: return RenderFormat::R16G16B16A16_SNORM;
    case 6: return RenderFormat::R16G16_FLOAT;
    case 7: return RenderFormat::R16G16B16A16_FLOAT;
    case 14: return RenderFormat::R32_FLOAT;
    case 15: return RenderFormat::R32G32_FLOAT;
    default: return RenderFormat::R8G8B8A8_UNORM;  // 8_8_8_8, its gamma form and the rest
  }
}

RenderFormat DepthTargetFormat() { return RenderFormat::D32_FLOAT_S8_UINT; }

RenderFormat DepthTargetFormat(uint32_t) { return RenderFormat::D32_FLOAT_S8_UINT; }

// ZERO needs its own case because the default is ONE, so an unlisted factor keeps its operand
// instead of dropping it.
plume::RenderBlend ConvertBlendFactor(uint32_t guest_factor) {
  using B = plume::RenderBlend;
  switch (guest_factor) {
    case 0: return B::ZERO;
    case 4: return B::SRC_COLOR;
    case 5: return B::INV_SRC_COLOR;
    case 6: return B::SRC_ALPHA;
    case 7: return B::INV_SRC_ALPHA;
    case 8: return B::DEST_COLOR;
    case 9: return B::INV_DEST_COLOR;
    case 10: return B::DEST_ALPHA;
    case 11: return B::INV_DEST_ALPHA;
    // The constant-alpha factors take the constant colour.
    case 12:
    case 14: return B::BLEND_FACTOR;
    case 13:
    case 15: return B::INV_BLEND_FACTOR;
    case 16: return B::SRC_ALPHA_SAT;
    default: return B::ONE;  // 1, 2, 3 and unknown factors
  }
}

// Operation 0 has no case and becomes ADD through the default, as does anything above 4.
plume::RenderBlendOperation ConvertBlendOp(uint32_t guest_op) {
  using O = plume::RenderBlendOperation;
  switch (guest_op) {
    case 1: return O::SUBTRACT;
    case 2: return O::MIN;
    case 3: return O::MAX;
    case 4: return O::REV_SUBTRACT;
    default: return O::ADD;
  }
}

// Guest never..always and keep..decrement-wrap are in plume's order, one
// below its numbers.
plume::RenderComparisonFunction ConvertCompareFunction(uint32_t guest_function) {
  // The mask keeps the result within 1 to 8 whatever the upper bits hold: 3 gives 4, and 11 also
  // gives 4.
  return static_cast<plume::RenderComparisonFunction>((guest_function & 7) + 1);
}

plume::RenderStencilOp ConvertStencilOp(uint32_t guest_op) {
  // Same mask and offset as for comparisons: keep, 0, becomes 1 and the last operation, 7, becomes
  // 8.
  return static_cast<plume::RenderStencilOp>((guest_op & 7) + 1);
}

namespace {

// Fills the struct by position, so the arguments must stay in the order of its fields. The two
// flags default to 0, which suits rows uploaded texel by texel.
constexpr TextureFormatInfo Row(RenderFormat f, uint8_t conversion, uint32_t block, uint32_t guest, uint32_t host,
                                uint8_t compressed = 0, uint8_t decoded = 0) {
  return {static_cast<uint32_t>(f), conversion, block, guest, host, compressed, decoded};
}

}  // namespace

// Byte counts are per block, so a 256 x 256 texture of format 18 has 64 x 64 blocks of 8 bytes,
// 32768 in all. A row that doesn't call pick gives the same host format for signed and unsigned
// requests.
TextureFormatInfo GetTextureFormatInfo(GpuTextureFormat format, bool is_signed) {
  auto pick = [is_signed](RenderFormat u, RenderFormat s) { return is_signed ? s : u; };
  switch (format) {
    case 2:  // 8
    case 8:  // 8_A
    case 9:  // 8_B
      return Row(pick(RenderFormat::R8_UNORM, RenderFormat::R8_SNORM), kTexelCopy, 1, 1, 1);
    // Packed 16-bit texels widen to four 8-bit channels, so the host side needs twice the guest
    // bytes.
    case 3: return Row(RenderFormat::R8G8B8A8_UNORM, kTexel1555, 1, 2, 4);
    case 4: return Row(RenderFormat::R8G8B8A8_UNORM, kTexel565, 1, 2, 4);
    case 6:   // 8_8_8_8
    case 14:  // 8_8_8_8_A
    case 50:  // 8_8_8_8_AS_16_16_16_16
      return Row(pick(RenderFormat::R8G8B8A8_UNORM, RenderFormat::R8G8B8A8_SNORM), kTexelCopy, 1, 4, 4);
    case 7:
    // Ten-bit channels don't fit in 8 bits, so these texels widen to 16 bits a channel and double
    // from 4 to 8 bytes.
    case 54: return Row(RenderFormat::R16G16B16A16_UNORM, kTexel2_10_10_10, 1, 4, 8);
    case 10: return Row(pick(RenderFormat::R8G8_UNORM, RenderFormat::R8G8_SNORM), kTexelCopy, 1, 2, 2);
    case 15: return Row(RenderFormat::R8G8B8A8_UNORM, kTexel4444, 1, 2, 4);
    case 16:
    case 55: return Row(RenderFormat::R16G16B16A16_UNORM, kTexel10_11_11, 1, 4, 8);
    case 17:
    case 56: return Row(RenderFormat::R16G16B16A16_UNORM, kTexel11_11_10, 1, 4, 8);
    case 18:
    case 51: return Row(RenderFormat::BC1_UNORM, kTexelCopy, 4, 8, 8, 1);
    case 19:
    case 52: return Row(RenderFormat::BC2_UNORM, kTexelCopy, 4, 16, 16, 1);
    case 20:
    case 53: return Row(RenderFormat::BC3_UNORM, kTexelCopy, 4, 16, 16, 1);
    // Guest and host sizes match here, yet the bits differ, so a plain copy would give wrong
    // depths.
    case 22: return Row(RenderFormat::R32_FLOAT, kTexelDepth24Unorm, 1, 4, 4);
    case 23: return Row(RenderFormat::R32_FLOAT, kTexelDepth24Float, 1, 4, 4);
    case 24:
    case 27: return Row(pick(RenderFormat::R16_UNORM, RenderFormat::R16_SNORM), kTexelCopy, 1, 2, 2);
    case 25:
    case 28: return Row(pick(RenderFormat::R16G16_UNORM, RenderFormat::R16G16_SNORM), kTexelCopy, 1, 4, 4);
    case 26:
    case 29:
      return Row(pick(RenderFormat::R16G16B16A16_UNORM, RenderFormat::R16G16B16A16_SNORM), kTexelCopy, 1, 8, 8);
    case 30: return Row(RenderFormat::R16_FLOAT, kTexelCopy, 1, 2, 2);
    case 31: return Row(RenderFormat::R16G16_FLOAT, kTexelCopy, 1, 4, 4);
    case 32: return Row(RenderFormat::R16G16B16A16_FLOAT, kTexelCopy, 1, 8, 8);
    case 36: return Row(RenderFormat::R32_FLOAT, kTexelCopy, 1, 4, 4);
    case 37: return Row(RenderFormat::R32G32_FLOAT, kTexelCopy, 1, 8, 8);
    case 38: return Row(RenderFormat::R32G32B32A32_FLOAT, kTexelCopy, 1, 16, 16);
    case 49: return Row(RenderFormat::BC5_UNORM, kTexelCopy, 4, 16, 16, 1);
    case 59: return Row(RenderFormat::BC4_UNORM, kTexelCopy, 4, 8, 8, 1);
    // CTX1 decodes into 4 x 4 two-byte texels: 32 host bytes per block.
    case 60: return Row(RenderFormat::R8G8_UNORM, kTexelCtx1, 4, 8, 32, 0, 1);
    // The empty row has format 0, which marks it unsupported; its block size stays 1 but its byte
    // counts are 0.
    default: return {};
  }
}

}  // namespace norvi::gpu
