// The title's Direct3D device block in guest memory, 29,312 bytes of
// big-endian words whose offsets the title's own code uses. Only the
// offsets the hooks touch are named here; the rest is the title's.
//
// Threads: a block is driven by one title thread at a time; the draw
// capture copies it on that same thread.
#pragma once

#include <cstdint>

#include "../guest/guest_memory.h"

namespace norvi::gpu::native {

namespace blk {
// Layout of the block (offsets in bytes).
constexpr uint32_t kSize = 0x7280;           // 29,312
constexpr uint32_t kDirty = 0;               // dirty words 0..4, 64-bit each
constexpr uint32_t kFlagWord40 = 40;         // 64-bit; bit 8 HiZ write state
constexpr uint32_t kRingWrite = 48;          // ring write pointer
constexpr uint32_t kRingEnd = 52;            // ring + 0x400000
constexpr uint32_t kRingLimit = 56;          // ring + 0x3C0000
constexpr uint32_t kRefCount = 60;
constexpr uint32_t kRsWordsB = 64;           // 101 words
constexpr uint32_t kSsWordsB = 468;          // 20 words
constexpr uint32_t kRsWordsA = 548;          // 101 words
constexpr uint32_t kSsWordsA = 952;          // 20 words
constexpr uint32_t kFetch = 1152;            // texture slot s at +24s, vertex fetch k at +8k
constexpr uint32_t kVsConstants = 1920;      // c0..c255, 16 bytes each, 64 groups of 64 bytes
constexpr uint32_t kPsConstants = 6016;      // the same for the pixel shader
constexpr uint32_t kSurfaceInfo = 10368;
constexpr uint32_t kColorInfo0 = 10372;      // k = 0; depth info at k = 1; targets 1..3 at k = 2..4
constexpr uint32_t kDepthInfo = 10376;
constexpr uint32_t kExportSlots = 10392;     // 52 words
constexpr uint32_t kClipControl = 10420;
constexpr uint32_t kWindowScissorTL = 10436;
constexpr uint32_t kWindowScissorBR = 10440;
constexpr uint32_t kColorMask = 10460;
constexpr uint32_t kBlendFactor = 10464;     // four floats
constexpr uint32_t kCcwStencil = 10492;
constexpr uint32_t kStencilRefMask = 10496;
constexpr uint32_t kAlphaRef = 10500;
constexpr uint32_t kVportXScale = 10504;
constexpr uint32_t kVportXOffset = 10508;
constexpr uint32_t kVportYScale = 10512;
constexpr uint32_t kVportYOffset = 10516;
constexpr uint32_t kVportZScale = 10520;
constexpr uint32_t kVportZOffset = 10524;
constexpr uint32_t kWrap0 = 10540;
constexpr uint32_t kWrap1 = 10544;
constexpr uint32_t kDepthControl = 10548;
constexpr uint32_t kBlendControl0 = 10552;
constexpr uint32_t kColorControl = 10556;
constexpr uint32_t kHiControl = 10560;
constexpr uint32_t kClipCntl = 10564;
constexpr uint32_t kModeControl = 10568;
constexpr uint32_t kVteControl = 10572;
constexpr uint32_t kBlendControl1 = 10584;
constexpr uint32_t kBlendControl2 = 10588;
constexpr uint32_t kBlendControl3 = 10592;
constexpr uint32_t kPointSize = 10596;       // two 16-bit words
constexpr uint32_t kPointMinMax = 10600;     // 16-bit max at 10600, min at 10602
constexpr uint32_t kLineWidth = 10606;       // 16-bit
constexpr uint32_t kTessMode = 10616;
constexpr uint32_t kTessMax = 10620;
constexpr uint32_t kTessMin = 10624;
constexpr uint32_t kLastPixel = 10680;
constexpr uint32_t kSurfaceMsaa = 10684;
constexpr uint32_t kHalfPixel = 10688;
constexpr uint32_t kGuardBandY = 10692;
constexpr uint32_t kDiscardBandY = 10696;
constexpr uint32_t kGuardBandX = 10700;
constexpr uint32_t kDiscardBandX = 10704;
constexpr uint32_t kMsaaMask = 10752;
constexpr uint32_t kResolveWord10776 = 10776;
constexpr uint32_t kResolveWord10788 = 10788;
constexpr uint32_t kClearDepthHi = 10792;
constexpr uint32_t kClearDepthStencil = 10796;
constexpr uint32_t kSlopeScaleFront = 10832;
constexpr uint32_t kDepthBiasFront = 10836;
constexpr uint32_t kSlopeScaleBack = 10840;
constexpr uint32_t kDepthBiasBack = 10844;
constexpr uint32_t kTitleWord0 = 10880;
constexpr uint32_t kTitleWord1 = 10884;
constexpr uint32_t kOwnerThread = 10888;
constexpr uint32_t kWord10892 = 10892;
constexpr uint32_t kFenceReportAddr = 10896;
constexpr uint32_t kFenceCounter = 10908;
constexpr uint32_t kCmdBufferMode = 10912;
constexpr uint32_t kExtentQueryMode = 10916;
constexpr uint32_t kGprAlloc = 10920;
constexpr uint32_t kLastSwapFence = 10928;
constexpr uint32_t kPredication0 = 10932;
constexpr uint32_t kPredication1 = 10936;
constexpr uint32_t kFlagA = 10940;
constexpr uint32_t kFlagB = 10941;
constexpr uint32_t kFlagC = 10942;
constexpr uint32_t kFlagD = 10943;
constexpr uint32_t kVertexDecl = 11992;
constexpr uint32_t kWord12000 = 12000;
constexpr uint32_t kDeclStrides = 12008;     // 16 bytes
constexpr uint32_t kBlendPacked = 12024;
constexpr uint32_t kBlendState = 12028;
constexpr uint32_t kKeepScissorTest = 12032;
constexpr uint32_t kKeepColorWrite = 12036;  // four words
constexpr uint32_t kKeepZEnable = 12052;
constexpr uint32_t kKeepStencilEnable = 12056;
constexpr uint32_t kKeepPointSprite = 12060;
constexpr uint32_t kKeepPointSize = 12068;
constexpr uint32_t kKeepPointSizeMin = 12072;
constexpr uint32_t kKeepPointSizeMax = 12076;
constexpr uint32_t kSamplerAniso = 12100;    // 26 bytes each
constexpr uint32_t kSamplerMaxMip = 12126;
constexpr uint32_t kSamplerMinMip = 12152;
constexpr uint32_t kSamplerZFilter = 12178;
constexpr uint32_t kHighPrecision = 12204;   // four words
constexpr uint32_t kNoTilePredication = 12363;
constexpr uint32_t kBuiltinDecl = 12368;     // 76 bytes
constexpr uint32_t kWord12608 = 12608;
constexpr uint32_t kIndexBuffer = 12612;
constexpr uint32_t kRenderTargets = 12616;   // four words
constexpr uint32_t kDepthSurface = 12632;
constexpr uint32_t kStreams = 12636;         // 16 words
constexpr uint32_t kStreamStrides = 12704;   // 16 bytes
constexpr uint32_t kTextures = 12720;        // 26 words
constexpr uint32_t kViewport = 12824;        // x, y, w, h floats
constexpr uint32_t kViewportZ = 12840;       // min, max, 0
constexpr uint32_t kScissor = 12852;         // l, t, r, b
constexpr uint32_t kPixelShader = 12868;
constexpr uint32_t kVertexShader = 12872;
constexpr uint32_t kPredValue = 12884;
constexpr uint32_t kWord12888 = 12888;
constexpr uint32_t kPredActive = 12892;
constexpr uint32_t kTilingSurfaces = 12904;  // five words
constexpr uint32_t kTileCount = 12924;
constexpr uint32_t kTileRects = 12928;       // 16 bytes each
constexpr uint32_t kTileWords = 13168;       // 8 bytes each
constexpr uint32_t kHiZBase = 13348;
constexpr uint32_t kTilingExtentX = 13356;
constexpr uint32_t kTilingExtentY = 13360;
constexpr uint32_t kNoKickOnWait = 13408;
constexpr uint32_t kSavedRingWrite = 13652;
constexpr uint32_t kExportCount = 13712;
constexpr uint32_t kExportFlag = 13716;
constexpr uint32_t kExportKind = 13720;
constexpr uint32_t kRecordingCmdBuffer = 13724;
constexpr uint32_t kPresentParams = 13752;   // 31 words
constexpr uint32_t kPresentInterval = 13804;
constexpr uint32_t kPresentFormatCopy = 13816;
constexpr uint32_t kPresentBytes = 13932;    // 24 bytes
constexpr uint32_t kGammaControl = 13956;    // two groups of four words
constexpr uint32_t kDefaultDepth = 15032;
constexpr uint32_t kFrontBuffer = 15036;
constexpr uint32_t kDefaultColor = 15040;
constexpr uint32_t kWord15128 = 15128;
constexpr uint32_t kType2Marker = 15144;
constexpr uint32_t kLastSwapFence2 = 15148;
constexpr uint32_t kCritSection0 = 15152;
constexpr uint32_t kCritSection1 = 15180;
constexpr uint32_t kGammaRamp = 15212;       // 768 16-bit values
constexpr uint32_t kGammaRampBytes = 1536;
constexpr uint32_t kSwapCounter = 16768;
constexpr uint32_t kGammaChanged = 16916;
constexpr uint32_t kWord16920 = 16920;
constexpr uint32_t kWord16936 = 16936;
constexpr uint32_t kDisplayMode = 21752;     // words 0, 1, 0
constexpr uint32_t kRefreshRate = 21764;
constexpr uint32_t kWord21740 = 21740;
constexpr uint32_t kWords21768 = 21768;
constexpr uint32_t kTickFrequency = 21796;   // float, reciprocal
constexpr uint32_t kAllOnes = 23592;         // 164 bytes
constexpr uint32_t kAllOnesBytes = 164;
constexpr uint32_t kSavedRampAddr = 24164;
constexpr uint32_t kSavedRampFlag = 24168;
constexpr uint32_t kBehaviour = 24192;
constexpr uint32_t kFenceReport = 29184;     // 128-byte area
constexpr uint32_t kCaptureBytes = 12888;    // what the draw capture copies
static_assert(kFenceReport + 128 == kSize, "fence report area ends the block");
}  // namespace blk

// A guest device: its guest address and the host pointer to its block.
// {0, null} means no device; every operation on it does nothing.
struct Device {
  uint32_t guest = 0;
  uint8_t* host = nullptr;

  explicit operator bool() const { return host != nullptr; }

  uint32_t W(uint32_t off) const { return morvex::util::LoadBE32(host + off); }
  void SetW(uint32_t off, uint32_t v) const { morvex::util::StoreBE32(host + off, v); }
  float F(uint32_t off) const { return morvex::util::LoadBEF32(host + off); }
  void SetF(uint32_t off, float v) const { morvex::util::StoreBEF32(host + off, v); }
  uint16_t H(uint32_t off) const { return morvex::util::LoadBE16(host + off); }
  void SetH(uint32_t off, uint16_t v) const { morvex::util::StoreBE16(host + off, v); }
  uint8_t B(uint32_t off) const { return host[off]; }
  void SetB(uint32_t off, uint8_t v) const { host[off] = v; }
  uint64_t Dirty(int k) const { return morvex::util::LoadBE64(host + 8 * k); }
  void SetDirty(int k, uint64_t v) const { morvex::util::StoreBE64(host + 8 * k, v); }
  void OrDirty(int k, uint64_t m) const { SetDirty(k, Dirty(k) | m); }
  // Field of `width` bits at `shift` in the word at `off`.
  void SetField(uint32_t off, unsigned shift, unsigned width, uint32_t v) const {
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
    SetW(off, (W(off) & ~mask) | ((v << shift) & mask));
  }
  uint32_t Field(uint32_t off, unsigned shift, unsigned width) const {
    const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
    return (W(off) >> shift) & mask;
  }
  void SetFlag(uint32_t off, unsigned bit, bool on) const {
    host[off] = static_cast<uint8_t>(on ? (host[off] | (1u << bit)) : (host[off] & ~(1u << bit)));
  }
  bool Flag(uint32_t off, unsigned bit) const { return (host[off] >> bit) & 1u; }
};

// The device at a guest address through the checked translation; {0, null}
// for 0 or an address whose block is not backed.
inline Device DeviceAt(uint32_t guest_address) {
  uint8_t* host = guest::Memory().Translate(guest_address, blk::kSize);
  if (host == nullptr) return {};
  return Device{guest_address, host};
}

inline constexpr uint64_t Bit(unsigned n) { return uint64_t{1} << n; }

// Texture slot s word k and vertex fetch constant k.
constexpr uint32_t TexSlot(uint32_t s, uint32_t k) { return blk::kFetch + 24 * s + 4 * k; }
constexpr uint32_t VertexFetch(uint32_t k, uint32_t word) { return blk::kFetch + 8 * k + 4 * word; }

// Physical form of a guest address, as the title's fetch constants hold it.
constexpr uint32_t Physical(uint32_t a) { return guest::PhysicalAddress(a); }

// Float to i32 without undefined behaviour: NaN and values below the range
// give INT32_MIN, values at or above 2147483647.0 give INT32_MAX.
inline int32_t SaturateToI32(float f) {
  if (f != f) return INT32_MIN;
  if (f >= 2147483647.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// 32-bit sums the title computes with wrap-around, kept free of signed
// overflow.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace norvi::gpu::native
