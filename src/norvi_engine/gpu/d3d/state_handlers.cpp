/*
 * Applies numbered render and sampler states to the device block and reads them back.
 * SetRenderState and SetSamplerState check their arguments and call the handler found at the
 * state's index in a table; the handler packs the value into device words and marks dirty bits.
 * The getters undo that packing, or return a raw copy where the packed field cannot give the
 * request back. Some fields depend on several states, such as the blend words, the depth bias
 * enables and the Z filter. Their handlers store the new value first and then recompute from what
 * the device holds, so that order matters.
 */
#include "state_handlers.h"

#include <cmath>

#include "device_state.h"

namespace norvi::gpu::native {

namespace b = blk;
using morvex::util::BitsFloat;
using morvex::util::FloatBits;

// Indexed by the requested anisotropy modulo 17, so the length and the two "% 17" uses must change
// together. Entries must fit the 3-bit field at bit 25 of sampler word 3.
const uint8_t kAnisoFilter[17] = {0, 0, 2, 2, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5};

uint16_t SizeWord(float s, bool wide) {
  const double lo = wide ? -9223372036854775808.0 : -2147483648.0;
  const double hi = wide ? 9223372036854775807.0 : 2147483647.0;
  const double v = s;
  // v != v is true only for NaN, which gives 0 like values at or below the lower limit.
  if (v != v || v <= lo) return 0;
  if (v >= hi) return 0xFFFF;
  return static_cast<uint16_t>(static_cast<int64_t>(v) & 0xFFFF);
}

namespace {

// Saturating float to a 64-bit integer for the bias fields.
uint32_t BiasField(float scaled, uint32_t mask) {
  // Negative values come out in two's complement cut to the mask: -16 with mask 0x3FF gives 0x3F0.
  // SignExtend reverses this when the state is read back.
  const double v = scaled;
  if (v != v || v <= -9223372036854775808.0) return 0;
  if (v >= 9223372036854775807.0) return mask;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v))) & mask;
}

// Depth and stencil enables reach the depth control word only while a depth surface is bound.
bool DepthBound(Device d) { return d.W(b::kDepthSurface) != 0; }

// A plain bit field with dirty bits in dirty word 2, 3 or 4.
template <uint32_t kOff, unsigned kShift, unsigned kWidth, int kDw, uint64_t kMask>
void RsField(Device d, uint32_t v) {
  d.SetField(kOff, kShift, kWidth, v);
  // A zero mask means the state changes without marking anything dirty, as state 95 does.
  if constexpr (kMask != 0) d.OrDirty(kDw, kMask);
}

// Whole-word form of RsField, for states whose value is stored unchanged.
template <uint32_t kOff, int kDw, uint64_t kMask>
void RsWord(Device d, uint32_t v) {
  d.SetW(kOff, v);
  if constexpr (kMask != 0) d.OrDirty(kDw, kMask);
}

// States 0 to 9 accept a value and change nothing; GetRenderState answers 0 for them.
void RsNone(Device, uint32_t) {}

// Derives the four blend control words, all equal, from the enable bits in kBlendState (31
// blending, 30 separate alpha) and the factors in kBlendPacked. Callers must store their own
// change in those two words first.
void BlendWords(Device d) {
  const uint32_t state = d.W(b::kBlendState);
  const uint32_t packed = d.W(b::kBlendPacked);
  uint32_t v;
  if (!(state & 0x80000000u)) {
    // With blending off the packed factors are ignored but stay stored, so enabling it later
    // brings them back.
    v = 0x00010001u;
  } else if (state & 0x40000000u) {
    v = packed;
  } else {
    // Without separate alpha the colour half is copied into the alpha half, and the stored alpha
    // fields are ignored. Bit 4 of each 5-bit factor moves to bit 0 of its copy instead of staying
    // at bit 4. For example, 0x0706 gives 0x07060706, while 0x1010 gives 0x01011010.
    v = (packed & 0xFFFF) | ((packed << 12) & 0x01010101u) | ((packed << 16) & 0xEFEFEFEFu);
  }
  d.SetW(b::kBlendControl0, v);
  d.SetW(b::kBlendControl1, v);
  d.SetW(b::kBlendControl2, v);
  d.SetW(b::kBlendControl3, v);
}
// Shared by the handlers that rewrite the four blend control words.
constexpr uint64_t kBlendDirty = Bit(0) | Bit(1) | Bit(2) | Bit(10);

// Keeps the raw request apart from the effective bit: with no depth surface bit 1 of the depth
// control is forced to 0, yet GetRenderState still returns what was asked for.
void RsZEnable(Device d, uint32_t v) {
  d.SetW(b::kKeepZEnable, v);
  d.SetField(b::kDepthControl, 1, 1, DepthBound(d) ? (v & 1) : 0);
  d.OrDirty(2, Bit(11) | Bit(17));
}
// Same split as RsZEnable, using bit 0 of the depth control word.
void RsStencilEnable(Device d, uint32_t v) {
  d.SetW(b::kKeepStencilEnable, v);
  d.SetField(b::kDepthControl, 0, 1, DepthBound(d) ? (v & 1) : 0);
  d.OrDirty(2, Bit(11) | Bit(17));
}
template <unsigned kBit>
void RsBlendEnable(Device d, uint32_t v) {
  d.SetField(b::kBlendState, kBit, 1, v & 1);
  // Must follow the SetField above, since BlendWords reads the enable bit just written.
  BlendWords(d);
  d.OrDirty(2, kBlendDirty);
}
// The value is packed as alpha, red, green, blue from the top byte down, but the floats are stored
// red, green, blue, alpha. 0x80FF0000 stores 1.0, 0, 0 and 128/255.
void RsBlendFactor(Device d, uint32_t v) {
  d.SetF(b::kBlendFactor + 0, static_cast<float>((v >> 16) & 0xFF) / 255.0f);
  d.SetF(b::kBlendFactor + 4, static_cast<float>((v >> 8) & 0xFF) / 255.0f);
  d.SetF(b::kBlendFactor + 8, static_cast<float>(v & 0xFF) / 255.0f);
  d.SetF(b::kBlendFactor + 12, static_cast<float>((v >> 24) & 0xFF) / 255.0f);
  d.OrDirty(2, Bit(33) | Bit(34) | Bit(35) | Bit(36));
}
// Colour blend fields: the blend words follow when alpha blending is on.
template <unsigned kShift, unsigned kWidth>
void RsColorBlend(Device d, uint32_t v) {
  d.SetField(b::kBlendPacked, kShift, kWidth, v);
  // With blending off the control words do not depend on these fields, so nothing is rebuilt or
  // marked dirty; RsBlendEnable picks the stored fields up later.
  if (d.W(b::kBlendState) & 0x80000000u) {
    BlendWords(d);
    d.OrDirty(2, kBlendDirty);
  }
}
// Alpha blend fields: the blend words follow only with separate alpha on.
template <unsigned kShift, unsigned kWidth>
void RsAlphaBlend(Device d, uint32_t v) {
  d.SetField(b::kBlendPacked, kShift, kWidth, v);
  // Both bits are needed: BlendWords reads the alpha half of the packed word only when blending
  // and separate alpha are on together.
  if ((d.W(b::kBlendState) & 0xC0000000u) == 0xC0000000u) {
    BlendWords(d);
    d.OrDirty(2, kBlendDirty);
  }
}
void RsAlphaRef(Device d, uint32_t v) {
  d.SetF(b::kAlphaRef, static_cast<float>(v) / 255.0f);
  d.OrDirty(2, Bit(27));
}
// For the 3-bit fields of the depth control word; masking with 7 keeps a large value out of the
// neighbouring fields.
template <unsigned kLow, uint64_t kMask>
void RsDepthControlField(Device d, uint32_t v) {
  d.SetField(b::kDepthControl, kLow, 3, v & 7);
  d.OrDirty(2, kMask);
}
template <uint32_t kByte, unsigned kDirtyBit>
void RsByte(Device d, uint32_t v) {
  d.SetB(kByte, static_cast<uint8_t>(v));
  d.OrDirty(2, Bit(kDirtyBit));
}
void RsClipPlaneEnable(Device d, uint32_t v) {
  // Replaces the six plane bits and keeps the rest of the word, including bit 16, which
  // RsViewportEnable sets.
  d.SetW(b::kClipCntl, (d.W(b::kClipCntl) & ~0x3Fu) | v);
  d.SetW(b::kClipControl, v != 0 ? 0x1000u : 0u);
  d.OrDirty(2, Bit(7) | Bit(44));
}
// Stores the size in eighths, the same half word twice: 2.5 becomes 20. The raw float bits are
// kept as well, so reading the state back loses no fraction.
void RsPointSize(Device d, uint32_t v) {
  d.SetW(b::kKeepPointSize, v);
  const uint16_t w = SizeWord(BitsFloat(v) * 8.0f, false);
  d.SetH(b::kPointSize, w);
  d.SetH(b::kPointSize + 2, w);
  d.OrDirty(3, Bit(54));
}
// The limits are in sixteenths, unlike the point size itself: 1.0 becomes 16. The minimum sits at
// 10602 and the maximum at 10600, and both share dirty bit 53.
void RsPointSizeMin(Device d, uint32_t v) {
  d.SetW(b::kKeepPointSizeMin, v);
  d.SetH(10602, SizeWord(BitsFloat(v) * 16.0f, false));
  d.OrDirty(3, Bit(53));
}
void RsPointSizeMax(Device d, uint32_t v) {
  d.SetW(b::kKeepPointSizeMax, v);
  d.SetH(10600, SizeWord(BitsFloat(v) * 16.0f, false));
  d.OrDirty(3, Bit(53));
}
void RsScissorTestEnable(Device d, uint32_t v) {
  d.SetW(b::kKeepScissorTest, v);
  // Submits the rectangle already on the device again, after the new flag has been stored.
  SetScissorRect(d, static_cast<int32_t>(d.W(b::kScissor)), static_cast<int32_t>(d.W(b::kScissor + 4)),
                 static_cast<int32_t>(d.W(b::kScissor + 8)), static_cast<int32_t>(d.W(b::kScissor + 12)));
}
// Drops the sign bit, so -0.0 counts as zero.
bool NonZeroFloat(uint32_t bits) { return (bits & 0x7FFFFFFFu) != 0; }
// Stores the slope times 16 for front and back. Mode control bits 11 (front) and 12 (back) are on
// when either the slope or the constant bias is nonzero, so clearing one must look at the other:
// slope 0 with a bias still set leaves both bits on.
void RsSlopeScaleDepthBias(Device d, uint32_t v) {
  const float s = BitsFloat(v) * 16.0f;
  d.SetF(b::kSlopeScaleFront, s);
  d.SetF(b::kSlopeScaleBack, s);
  const bool sn = NonZeroFloat(FloatBits(s));
  d.SetField(b::kModeControl, 11, 1, (sn || NonZeroFloat(d.W(b::kDepthBiasFront))) ? 1 : 0);
  d.SetField(b::kModeControl, 12, 1, (sn || NonZeroFloat(d.W(b::kDepthBiasBack))) ? 1 : 0);
  d.OrDirty(4, Bit(43) | Bit(45));
  d.OrDirty(2, Bit(6));
}
// Counterpart of RsSlopeScaleDepthBias, but the constant bias is stored unscaled. The enable bits
// are recomputed from the slopes already on the device.
void RsDepthBias(Device d, uint32_t v) {
  d.SetW(b::kDepthBiasFront, v);
  d.SetW(b::kDepthBiasBack, v);
  const bool vn = NonZeroFloat(v);
  d.SetField(b::kModeControl, 11, 1, (NonZeroFloat(d.W(b::kSlopeScaleFront)) || vn) ? 1 : 0);
  d.SetField(b::kModeControl, 12, 1, (NonZeroFloat(d.W(b::kSlopeScaleBack)) || vn) ? 1 : 0);
  d.OrDirty(4, Bit(42) | Bit(44));
  d.OrDirty(2, Bit(6));
}
// Each render target owns four bits of the colour mask, target 2 having bits 8 to 11. An unbound
// target gets 0 there, while the kept word holds the request for GetRenderState.
template <uint32_t kK>
void RsColorWriteEnable(Device d, uint32_t v) {
  d.SetW(b::kKeepColorWrite + 4 * kK, v);
  const bool bound = d.W(b::kRenderTargets + 4 * kK) != 0;
  d.SetField(b::kColorMask, 4 * kK, 4, bound ? (v & 0xF) : 0);
  d.OrDirty(2, Bit(37));
}
template <uint32_t kK>
void RsWrap(Device d, uint32_t v) {
  // Eight 4-bit fields per word: index 9 lands in the second word at shift 4. The old field is
  // cleared before the new one is ORed in.
  const uint32_t off = kK < 8 ? b::kWrap0 : b::kWrap1;
  const unsigned shift = 4 * (kK % 8);
  uint32_t field = v;
  if (kK == 6) field &= 0xFF;
  if (kK == 7) field &= 0xF;
  const uint32_t cleared = d.W(off) & ~(0xFu << shift);
  d.SetW(off, cleared | (field << shift));
  d.OrDirty(2, kK < 8 ? Bit(13) : Bit(12));
}
void RsViewportEnable(Device d, uint32_t v) {
  // Bit 0 is set in 0x43F and clear in 0x400; GetRenderState reads state 76 back from that bit
  // alone.
  d.SetW(b::kVteControl, v != 0 ? 0x43Fu : 0x400u);
  if (v == 0) d.SetW(b::kClipCntl, d.W(b::kClipCntl) | Bit(16));
  d.OrDirty(2, Bit(5) | Bit(7));
}
template <uint32_t kK>
void RsHighPrecisionBlendEnable(Device d, uint32_t v) {
  d.SetW(b::kHighPrecision + 4 * kK, v);
  // The request is already kept above; without a bound target there is no colour info to adjust.
  if (d.W(b::kRenderTargets + 4 * kK) == 0) return;
  // The colour info words are not contiguous: target 0 uses the first word and target 1 the third,
  // at +8. The dirty bits below skip 55 in the same way.
  const uint32_t off = kK == 0 ? b::kColorInfo0 : b::kColorInfo0 + 4 * (kK + 1);
  const uint32_t old = d.W(off);
  const uint32_t now = AdjustHighPrecision(old, v);
  // Marks the target's colour info dirty only if the adjustment really changed the word.
  if (now != old) {
    d.SetW(off, now);
    constexpr unsigned kDirtyBit[4] = {56, 54, 53, 52};
    d.OrDirty(2, Bit(kDirtyBit[kK]));
  }
}
void RsPresentInterval(Device d, uint32_t v) { d.SetW(b::kPresentInterval, v); }
void RsHiZWriteEnable(Device d, uint32_t v) {
  d.SetField(b::kBlendState, 17, 3, v & 7);
  // Bit 8 of the flag word is cleared only for the value 2 while flag 5 of kFlagD is off; every
  // other case sets it. The flag word is big-endian in device memory, hence the explicit load and
  // store.
  const bool clear_bit = !d.Flag(b::kFlagD, 5) && (v & 7) == 2;
  uint64_t w = morvex::util::LoadBE64(d.host + b::kFlagWord40);
  w = clear_bit ? (w & ~Bit(8)) : (w | Bit(8));
  morvex::util::StoreBE64(d.host + b::kFlagWord40, w);
  d.OrDirty(2, Bit(8));
}
// Stored in eighths, with the 64-bit limits of SizeWord.
void RsLineWidth(Device d, uint32_t v) {
  d.SetH(b::kLineWidth, SizeWord(BitsFloat(v) * 8.0f, true));
  d.OrDirty(3, Bit(52));
}
void RsBuffer2Frames(Device d, uint32_t v) { d.SetField(b::kBehaviour, 0, 1, v != 0 ? 1 : 0); }
// Records the value for GetRenderState and marks nothing dirty.
void RsKeep(Device d, uint32_t v) { d.SetW(b::kKeepPointSprite, v); }

constexpr uint64_t kD11_17 = Bit(11) | Bit(17);

}  // namespace

// The position in the table is the state number, so an entry must not be inserted or moved.
// RsField arguments are word offset, shift, width, dirty word and dirty mask. GetRenderState
// repeats the offsets and shifts in its switch, so a field that moves must be changed in both
// places.
const RenderStateFn kRenderStateFns[kRenderStateCount] = {
    RsNone, RsNone, RsNone, RsNone, RsNone, RsNone, RsNone, RsNone, RsNone, RsNone,  // 0-9
    RsZEnable,                                                          // 10
    RsField<b::kDepthControl, 4, 3, 2, kD11_17>,                        // 11 ZFunc
    RsField<b::kDepthControl, 2, 1, 2, Bit(11)>,                        // 12 ZWriteEnable
    RsField<b::kModeControl, 3, 8, 2, Bit(6)>,                          // 13 FillMode
    RsField<b::kModeControl, 0, 3, 2, Bit(6)>,                          // 14 CullMode
    RsBlendEnable<31>,                                                  // 15 AlphaBlendEnable
    RsBlendEnable<30>,                                                  // 16 SeparateAlphaBlendEnable
    RsBlendFactor,                                                      // 17
    RsColorBlend<0, 5>,                                                 // 18 SrcBlend
    RsColorBlend<8, 5>,                                                 // 19 DestBlend
    RsColorBlend<5, 3>,                                                 // 20 BlendOp
    RsAlphaBlend<16, 5>,                                                // 21 SrcBlendAlpha
    RsAlphaBlend<24, 5>,                                                // 22 DestBlendAlpha
    RsAlphaBlend<21, 3>,                                                // 23 BlendOpAlpha
    RsField<b::kColorControl, 3, 1, 2, Bit(9) | Bit(18)>,               // 24 AlphaTestEnable
    RsAlphaRef,                                                         // 25
    RsField<b::kColorControl, 0, 3, 2, Bit(9)>,                         // 26 AlphaFunc
    RsStencilEnable,                                                    // 27
    RsField<b::kDepthControl, 7, 1, 2, kD11_17>,                        // 28 TwoSidedStencilMode
    RsDepthControlField<11, kD11_17>,                                   // 29
    RsDepthControlField<17, kD11_17>,                                   // 30
    RsDepthControlField<14, Bit(11)>,                                   // 31
    RsDepthControlField<8, Bit(11)>,                                    // 32
    RsByte<10499, 28>,                                                  // 33 StencilRef
    RsByte<10498, 28>,                                                  // 34 StencilMask
    RsByte<10497, 28>,                                                  // 35 StencilWriteMask
    RsDepthControlField<23, kD11_17>,                                   // 36
    RsDepthControlField<29, kD11_17>,                                   // 37
    RsDepthControlField<26, Bit(11)>,                                   // 38
    RsDepthControlField<20, Bit(11)>,                                   // 39
    RsByte<10495, 29>,                                                  // 40 CCWStencilRef
    RsByte<10494, 29>,                                                  // 41 CCWStencilMask
    RsByte<10493, 29>,                                                  // 42 CCWStencilWriteMask
    RsClipPlaneEnable,                                                  // 43
    RsPointSize,                                                        // 44
    RsPointSizeMin,                                                     // 45
    RsKeep,                                                             // 46 PointSpriteEnable
    RsPointSizeMax,                                                     // 47
    RsField<b::kModeControl, 15, 1, 2, Bit(6)>,                         // 48 MultiSampleAntiAlias
    RsField<b::kMsaaMask, 0, 16, 4, Bit(19)>,                           // 49 MultiSampleMask
    RsScissorTestEnable,                                                // 50
    RsSlopeScaleDepthBias,                                              // 51
    RsDepthBias,                                                        // 52
    RsColorWriteEnable<0>, RsColorWriteEnable<1>, RsColorWriteEnable<2>,
    RsColorWriteEnable<3>,                                              // 53-56
    RsField<b::kTessMode, 0, 2, 3, Bit(49)>,                            // 57 TessellationMode
    RsWord<b::kTessMin, 3, Bit(47)>,                                    // 58 MinTessellationLevel
    RsWord<b::kTessMax, 3, Bit(48)>,                                    // 59 MaxTessellationLevel
    RsWrap<0>, RsWrap<1>, RsWrap<2>, RsWrap<3>, RsWrap<4>, RsWrap<5>, RsWrap<6>, RsWrap<7>,
    RsWrap<8>, RsWrap<9>, RsWrap<10>, RsWrap<11>, RsWrap<12>, RsWrap<13>, RsWrap<14>,
    RsWrap<15>,                                                         // 60-75
    RsViewportEnable,                                                   // 76
    RsHighPrecisionBlendEnable<0>, RsHighPrecisionBlendEnable<1>, RsHighPrecisionBlendEnable<2>,
    RsHighPrecisionBlendEnable<3>,                                      // 77-80
    RsField<b::kHalfPixel, 0, 1, 4, Bit(35)>,                           // 81 HalfPixelOffset
    RsField<b::kModeControl, 21, 1, 2, Bit(6)>,                         // 82 PrimitiveResetEnable
    RsWord<10456, 2, Bit(38)>,                                          // 83 PrimitiveResetIndex
    RsField<b::kColorControl, 4, 1, 2, Bit(9)>,                         // 84 AlphaToMaskEnable
    RsField<b::kColorControl, 24, 8, 2, Bit(9)>,                        // 85 AlphaToMaskOffsets
    RsWord<b::kGuardBandX, 4, Bit(32)>,                                 // 86
    RsWord<b::kGuardBandY, 4, Bit(34)>,                                 // 87
    RsWord<b::kDiscardBandX, 4, Bit(31)>,                               // 88
    RsWord<b::kDiscardBandY, 4, Bit(33)>,                               // 89
    RsField<b::kHiControl, 3, 1, 2, Bit(8)>,                            // 90 HiStencilEnable
    RsField<b::kHiControl, 2, 1, 2, Bit(8)>,                            // 91 HiStencilWriteEnable
    RsField<b::kHiControl, 5, 1, 2, Bit(8)>,                            // 92 HiStencilFunc
    RsField<b::kHiControl, 8, 8, 2, Bit(8)>,                            // 93 HiStencilRef
    RsPresentInterval,                                                  // 94
    RsField<b::kBlendState, 23, 7, 2, 0>,                               // 95 PresentImmediateThreshold
    RsField<b::kBlendState, 20, 3, 2, Bit(17)>,                         // 96 HiZEnable
    RsHiZWriteEnable,                                                   // 97
    RsField<b::kLastPixel, 10, 1, 4, Bit(37)>,                          // 98 LastPixel
    RsLineWidth,                                                        // 99
    RsBuffer2Frames,                                                    // 100
};
static_assert(sizeof(kRenderStateFns) / sizeof(kRenderStateFns[0]) == kRenderStateCount);

namespace {

// Reads word k of sampler s's slot in the device block; the sampler handlers and getters below use
// the same slots.
uint32_t Tex(Device d, uint32_t s, uint32_t k) { return d.W(TexSlot(s, k)); }
void SetTexField(Device d, uint32_t s, uint32_t k, unsigned shift, unsigned width, uint32_t v) {
  d.SetField(TexSlot(s, k), shift, width, v);
}
// Sampler bits run downwards from bit 31 of dirty word 3: sampler 0 is bit 31 and sampler 5 is bit
// 26.
void SamplerDirty(Device d, uint32_t s) { d.OrDirty(3, Bit(31 - s)); }

// Computes the two Z filter bits of word 4. With bit 2 of the sampler's Z byte set they are the
// byte's own low bits, so 5 gives 1. Otherwise they follow the low bits of the mag and min filters
// in word 3, so callers must update that word first.
void ZFilterField(Device d, uint32_t s) {
  const uint8_t z = d.B(b::kSamplerZFilter + s);
  uint32_t bits;
  if (z & 4) {
    bits = z & 3u;
  } else {
    const uint32_t t3 = Tex(d, s, 3);
    bits = ((t3 >> 19) & 1u) | (((t3 >> 21) & 1u) << 1);
  }
  SetTexField(d, s, 4, 0, 2, bits);
}

template <uint32_t kWord, unsigned kShift, unsigned kWidth>
void SsField(Device d, uint32_t s, uint32_t v) {
  SetTexField(d, s, kWord, kShift, kWidth, v);
  SamplerDirty(d, s);
}
// Any nonzero colour selects 1, so GetSamplerState can answer only 0 or 0xFFFFFFFF.
void SsBorderColor(Device d, uint32_t s, uint32_t v) {
  SetTexField(d, s, 5, 0, 2, v != 0 ? 1 : 0);
  SamplerDirty(d, s);
}
// The modulo keeps the index inside the table for any stored byte.
uint32_t Aniso(Device d, uint32_t s) { return kAnisoFilter[d.B(b::kSamplerAniso + s) % 17]; }
// Value 4 asks for anisotropic filtering: m becomes 1, bit 10 of word 4 is set, and ORing m into w
// leaves 1 in the two filter bits. The anisotropy level in word 3 is shared with the min filter,
// so it drops to 0 only when neither filter is anisotropic.
void SsMagFilter(Device d, uint32_t s, uint32_t v) {
  const uint32_t m = v >> 2;
  SetTexField(d, s, 4, 10, 1, m & 1);
  const uint32_t a = ((Tex(d, s, 4) >> 11) & 1u) || m ? Aniso(d, s) : 0;
  const uint32_t w = v | (a << 6) | m;
  SetTexField(d, s, 3, 19, 2, w & 3);
  SetTexField(d, s, 3, 25, 3, (w >> 6) & 7);
  // Runs last because it may take its bits from the filter fields just written.
  ZFilterField(d, s);
  SamplerDirty(d, s);
}
// Mirrors SsMagFilter with its own bit 11 and the mag filter's bit 10 as the partner. The level is
// parked at bit 4 of w instead of bit 6, still clear of the filter value.
void SsMinFilter(Device d, uint32_t s, uint32_t v) {
  const uint32_t m = v >> 2;
  SetTexField(d, s, 4, 11, 1, m & 1);
  const uint32_t a = ((Tex(d, s, 4) >> 10) & 1u) || m ? Aniso(d, s) : 0;
  const uint32_t w = v | (a << 4) | m;
  SetTexField(d, s, 3, 21, 2, w & 3);
  SetTexField(d, s, 3, 25, 3, (w >> 4) & 7);
  ZFilterField(d, s);
  SamplerDirty(d, s);
}
// Signed 10-bit field in steps of 1/32: -0.5 becomes -16, stored as 0x3F0.
void SsMipMapLodBias(Device d, uint32_t s, uint32_t v) {
  SetTexField(d, s, 4, 12, 10, BiasField(BitsFloat(v) * 32.0f, 0x3FF));
  SamplerDirty(d, s);
}
void SsMaxMipLevel(Device d, uint32_t s, uint32_t v) {
  if (const uint32_t t = d.W(b::kTextures + 4 * s); t != 0) {
    const uint32_t own = (guest::Memory().Load32(t + 44) >> 2) & 0xF;
    // The larger of the texture's own level and the requested one wins: own level 2 with a request
    // of 0 stores 2.
    SetTexField(d, s, 4, 2, 4, (own > v ? own : v) & 0xF);
    SamplerDirty(d, s);
  }
  // Kept whether or not a texture is bound; GetSamplerState returns this byte, not the clamped
  // field.
  d.SetB(b::kSamplerMaxMip + s, static_cast<uint8_t>(v));
}
void SsMaxAnisotropy(Device d, uint32_t s, uint32_t v) {
  // Bits 10 and 11 are the anisotropic flags of the mag and min filters. With both clear only the
  // byte below changes, and the filter handlers read it once one of them becomes anisotropic.
  if (Tex(d, s, 4) & 0xC00u) {
    SetTexField(d, s, 3, 25, 3, kAnisoFilter[v % 17] & 7u);
    SamplerDirty(d, s);
  }
  d.SetB(b::kSamplerAniso + s, static_cast<uint8_t>(v));
}
// kKeep clears the one bit of the Z byte that kShift then writes: 0xFD goes with shift 1. The
// effective filter is recomputed after the store.
template <uint8_t kKeep, unsigned kShift>
void SsZByte(Device d, uint32_t s, uint32_t v) {
  const uint8_t z = d.B(b::kSamplerZFilter + s);
  d.SetB(b::kSamplerZFilter + s, static_cast<uint8_t>((z & kKeep) | (v << kShift)));
  ZFilterField(d, s);
  SamplerDirty(d, s);
}
void SsMinMipLevel(Device d, uint32_t s, uint32_t v) {
  if (const uint32_t t = d.W(b::kTextures + 4 * s); t != 0) {
    const uint32_t own = (guest::Memory().Load32(t + 44) >> 6) & 0xF;
    // The smaller level wins here, the reverse of SsMaxMipLevel: own level 5 with a request of 13
    // stores 5.
    SetTexField(d, s, 4, 6, 4, own < v ? own : v);
    SamplerDirty(d, s);
  }
  d.SetB(b::kSamplerMinMip + s, static_cast<uint8_t>(v));
}
// The sign is flipped and the step is 1/8: 0.5 becomes -4, stored as 0xC in four bits.
void SsAnisotropyBias(Device d, uint32_t s, uint32_t v) {
  SetTexField(d, s, 5, 5, 4, BiasField(BitsFloat(v) * -8.0f, 0xF));
  SamplerDirty(d, s);
}
// The hardware bit is the inverse of the state, so 0 sets it.
void SsPointBorderEnable(Device d, uint32_t s, uint32_t v) {
  SetTexField(d, s, 1, 11, 1, v == 0 ? 1 : 0);
  SamplerDirty(d, s);
}

}  // namespace

// Indexed by sampler state number. SsField arguments are the word within the sampler slot, the
// shift and the width, and GetSamplerState decodes the same positions.
const SamplerStateFn kSamplerStateFns[kSamplerStateCount] = {
    SsField<0, 10, 3>,      // 0 AddressU
    SsField<0, 13, 3>,      // 1 AddressV
    SsField<0, 16, 3>,      // 2 AddressW
    SsBorderColor,          // 3
    SsMagFilter,            // 4
    SsMinFilter,            // 5
    SsField<3, 23, 2>,      // 6 MipFilter
    SsMipMapLodBias,        // 7
    SsMaxMipLevel,          // 8
    SsMaxAnisotropy,        // 9
    SsZByte<0xFE, 0>,       // 10 MagFilterZ
    SsZByte<0xFD, 1>,       // 11 MinFilterZ
    SsZByte<0xFB, 2>,       // 12 SeparateZFilterEnable
    SsMinMipLevel,          // 13
    SsField<5, 3, 2>,       // 14 TrilinearThreshold
    SsAnisotropyBias,       // 15
    SsField<4, 22, 5>,      // 16 HGradientExpBias
    SsField<4, 27, 5>,      // 17 VGradientExpBias
    SsField<5, 2, 1>,       // 18 WhiteBorderColorW
    SsPointBorderEnable,    // 19
};
static_assert(sizeof(kSamplerStateFns) / sizeof(kSamplerStateFns[0]) == kSamplerStateCount);

void SetRenderState(Device d, uint32_t state, uint32_t value) {
  // A null device or an unknown state is ignored without any report; this check also bounds the
  // table index.
  if (!d || state >= kRenderStateCount) return;
  kRenderStateFns[state](d, value);
}

void SetSamplerState(Device d, uint32_t sampler, uint32_t state, uint32_t value) {
  // The sampler index is checked here because the handlers use it unchecked in slot offsets, byte
  // offsets and the dirty bit shift.
  if (!d || state >= kSamplerStateCount || sampler >= kSamplerCount) return;
  kSamplerStateFns[state](d, sampler, value);
}

namespace {
// Rounds to the nearest byte, reversing RsBlendFactor: 128/255 gives 128.5 and then 128. The
// negated comparison also sends NaN to 0.
uint32_t UnitByte(float f) {
  const float v = f * 255.0f + 0.5f;
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint32_t>(v);
}
// Expects v to have no bits above `width`. For 0x3F0 and width 10, 1008 ^ 512 is 496, and 496 -
// 512 is -16.
int32_t SignExtend(uint32_t v, unsigned width) {
  const uint32_t sign = 1u << (width - 1);
  return static_cast<int32_t>((v ^ sign) - sign);
}
}  // namespace

// Returns the kept request where one exists (states 10, 27, 44 to 47, 50, 53 to 56 and 77 to 80),
// so the answer does not depend on what is bound. The other handled states are decoded from the
// packed words.
uint32_t GetRenderState(Device d, uint32_t state) {
  if (!d || state >= kRenderStateCount) return 0;
  switch (state) {
    case 10: return d.W(b::kKeepZEnable);
    case 11: return d.Field(b::kDepthControl, 4, 3);
    case 12: return d.Field(b::kDepthControl, 2, 1);
    case 13: return d.Field(b::kModeControl, 3, 8);
    case 14: return d.Field(b::kModeControl, 0, 3);
    case 15: return d.Field(b::kBlendState, 31, 1);
    case 16: return d.Field(b::kBlendState, 30, 1);
    case 17:
      return (UnitByte(d.F(b::kBlendFactor)) << 16) | (UnitByte(d.F(b::kBlendFactor + 4)) << 8) |
             UnitByte(d.F(b::kBlendFactor + 8)) | (UnitByte(d.F(b::kBlendFactor + 12)) << 24);
    case 18: return d.Field(b::kBlendPacked, 0, 5);
    case 19: return d.Field(b::kBlendPacked, 8, 5);
    case 20: return d.Field(b::kBlendPacked, 5, 3);
    case 21: return d.Field(b::kBlendPacked, 16, 5);
    case 22: return d.Field(b::kBlendPacked, 24, 5);
    case 23: return d.Field(b::kBlendPacked, 21, 3);
    case 24: return d.Field(b::kColorControl, 3, 1);
    case 25: {
      const float v = d.F(b::kAlphaRef) * 255.0f + 0.5f;
      if (!(v > 0.0f)) return 0;
      // The float constant rounds to 2^32, so larger values are capped before a cast that would be
      // undefined.
      if (v >= 4294967295.0f) return 0xFFFFFFFFu;
      return static_cast<uint32_t>(v);
    }
    case 26: return d.Field(b::kColorControl, 0, 3);
    case 27: return d.W(b::kKeepStencilEnable);
    case 28: return d.Field(b::kDepthControl, 7, 1);
    case 29: return d.Field(b::kDepthControl, 11, 3);
    case 30: return d.Field(b::kDepthControl, 17, 3);
    case 31: return d.Field(b::kDepthControl, 14, 3);
    case 32: return d.Field(b::kDepthControl, 8, 3);
    case 33: return d.B(10499);
    case 34: return d.B(10498);
    case 35: return d.B(10497);
    case 36: return d.Field(b::kDepthControl, 23, 3);
    case 37: return d.Field(b::kDepthControl, 29, 3);
    case 38: return d.Field(b::kDepthControl, 26, 3);
    case 39: return d.Field(b::kDepthControl, 20, 3);
    case 40: return d.B(10495);
    case 41: return d.B(10494);
    case 42: return d.B(10493);
    case 43: return d.Field(b::kClipCntl, 0, 6);
    case 44: return d.W(b::kKeepPointSize);
    case 45: return d.W(b::kKeepPointSizeMin);
    case 46: return d.W(b::kKeepPointSprite);
    case 47: return d.W(b::kKeepPointSizeMax);
    case 48: return d.Field(b::kModeControl, 15, 1);
    case 49: return d.W(b::kMsaaMask);
    case 50: return d.W(b::kKeepScissorTest);
    // Undoes the factor of 16; the front value suffices because the setter writes both sides
    // alike.
    case 51: return FloatBits(d.F(b::kSlopeScaleFront) / 16.0f);
    case 52: return d.W(b::kDepthBiasFront);
    case 53: case 54: case 55: case 56: return d.W(b::kKeepColorWrite + 4 * (state - 53));
    case 57: return d.Field(b::kTessMode, 0, 2);
    case 58: return d.W(b::kTessMin);
    case 59: return d.W(b::kTessMax);
    case 76: return d.W(b::kVteControl) & 1u;
    case 77: case 78: case 79: case 80: return d.W(b::kHighPrecision + 4 * (state - 77));
    case 81: return d.Field(b::kHalfPixel, 0, 1);
    case 82: return d.Field(b::kModeControl, 21, 1);
    case 83: return d.W(10456);
    case 84: return d.Field(b::kColorControl, 4, 1);
    case 85: return d.Field(b::kColorControl, 24, 8);
    case 86: return d.W(b::kGuardBandX);
    case 87: return d.W(b::kGuardBandY);
    case 88: return d.W(b::kDiscardBandX);
    case 89: return d.W(b::kDiscardBandY);
    case 90: return d.Field(b::kHiControl, 3, 1);
    case 91: return d.Field(b::kHiControl, 2, 1);
    case 92: return d.Field(b::kHiControl, 5, 1);
    case 93: return d.Field(b::kHiControl, 8, 8);
    case 94: return d.W(b::kPresentInterval);
    case 95: return d.Field(b::kBlendState, 23, 7);
    case 96: return d.Field(b::kBlendState, 20, 3);
    case 97: return d.Field(b::kBlendState, 17, 3);
    case 98: return d.Field(b::kLastPixel, 10, 1);
    // Fractions finer than an eighth were lost on storing: 1.3 was kept as 10 and reads back as
    // 1.25.
    case 99: return FloatBits(static_cast<float>(d.H(b::kLineWidth)) / 8.0f);
    case 100: return d.W(b::kBehaviour) & 1u;
    default:
      if (state >= 60 && state <= 75) {
        // State 69 gives k = 9, the second word at shift 4, as in RsWrap.
        const uint32_t k = state - 60;
        return d.Field(k < 8 ? b::kWrap0 : b::kWrap1, 4 * (k % 8), 4);
      }
      return 0;
  }
}

uint32_t GetSamplerState(Device d, uint32_t s, uint32_t state) {
  if (!d || s >= kSamplerCount || state >= kSamplerStateCount) return 0;
  switch (state) {
    case 0: return (Tex(d, s, 0) >> 10) & 7;
    case 1: return (Tex(d, s, 0) >> 13) & 7;
    case 2: return (Tex(d, s, 0) >> 16) & 7;
    case 3: return (Tex(d, s, 5) & 3) ? 0xFFFFFFFFu : 0u;
    // The flag in word 4 is tested first, since an anisotropic filter leaves 1 in the word 3 field
    // and would otherwise read back as 1.
    case 4: return (Tex(d, s, 4) & Bit(10)) ? 4u : ((Tex(d, s, 3) >> 19) & 3);
    case 5: return (Tex(d, s, 4) & Bit(11)) ? 4u : ((Tex(d, s, 3) >> 21) & 3);
    case 6: return (Tex(d, s, 3) >> 23) & 3;
    // A field of 0x3F0 extends to -16 and reads back as -0.5.
    case 7: return FloatBits(static_cast<float>(SignExtend((Tex(d, s, 4) >> 12) & 0x3FF, 10)) / 32.0f);
    case 8: return d.B(b::kSamplerMaxMip + s);
    case 9: return d.B(b::kSamplerAniso + s);
    case 10: return d.B(b::kSamplerZFilter + s) & 1u;
    case 11: return (d.B(b::kSamplerZFilter + s) >> 1) & 1u;
    case 12: return (d.B(b::kSamplerZFilter + s) >> 2) & 1u;
    case 13: return d.B(b::kSamplerMinMip + s);
    case 14: return (Tex(d, s, 5) >> 3) & 3;
    // Multiplying by -0.125 undoes both the scale and the sign flip: 0xC extends to -4 and gives
    // 0.5.
    case 15: return FloatBits(static_cast<float>(SignExtend((Tex(d, s, 5) >> 5) & 0xF, 4)) * -0.125f);
    case 16: return static_cast<uint32_t>(SignExtend((Tex(d, s, 4) >> 22) & 0x1F, 5));
    case 17: return static_cast<uint32_t>(SignExtend((Tex(d, s, 4) >> 27) & 0x1F, 5));
    case 18: return (Tex(d, s, 5) >> 2) & 1u;
    case 19: return (Tex(d, s, 1) & Bit(11)) ? 0u : 1u;
    default: return 0;
  }
}

}  // namespace norvi::gpu::native
