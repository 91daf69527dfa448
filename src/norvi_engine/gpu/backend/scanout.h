// Scan-out and output gamma: the fit of the frame into a target, the fitted draw, the game's gamma ramp and the diagnostic view.
//
// Everything but NoteGameGamma runs on the presenting thread with the
// renderer state mutex held. NoteGameGamma runs on the title's thread and
// takes only the ramp holder's mutex.
#pragma once

#include <cstdint>

#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"

namespace norvi::gpu {

// Where the image lands in an output of W x H: the viewport (fractions kept
// for the fill-crop fit), the share of the image's width shown (1: all of
// it) and the scissor (each edge truncated).
struct ScanOutFit {
  float x = 0, y = 0, width = 0, height = 0;
  float crop = 1.0f;
  plume::RenderRect scissor;
};

ScanOutFit ComputeScanOutFit(uint32_t out_width, uint32_t out_height, uint32_t shown_width, uint32_t shown_height, bool fill_crop);
// True when part of the output is outside the fitted picture.
bool ScanOutShowsBars(const ScanOutFit& fit, uint32_t out_width, uint32_t out_height);
// The image's shown size (its whole size where the shown size is 0).
void ShownSize(const PresentImage& image, uint32_t* width, uint32_t* height);
inline bool Presentable(const PresentImage* image) { return image && image->texture && image->slot != -1; }

// Records the fitted draw into the open command list; the target of
// out_width x out_height is bound by the caller.
void RecordScanOut(VideoState& state, const PresentImage& image, uint32_t out_width, uint32_t out_height);
// The push record RecordScanOut uses (tests compare it with the fit).
UtilityPush ScanOutPush(const VideoState& state, const PresentImage& image, const ScanOutFit& fit, uint32_t ramp_word);

// 1,536 bytes: 256 red, 256 green, 256 blue big-endian 16-bit values. Null:
// nothing.
void NoteGameGamma(const uint8_t* ramp);
// Each present, before the image is drawn: uploads the stored ramp and
// makes its slot the ramp word of this present (0: none).
void PrepareGameGammaLocked(VideoState& state);
uint32_t GameGammaWordLocked();
// The stored ramp (768 values, 0..1023) and its generation; tests.
uint32_t GameGammaGeneration(uint16_t* out768);

// The present's first step: the image the diagnostic switch shows instead
// of `image`, or `image` itself.
PresentImage DiagTextureImageLocked(const PresentImage& image);

namespace detail {
// Forgets the remembered fit (tests).
void ResetScanOutForTesting();
}  // namespace detail

}  // namespace norvi::gpu
