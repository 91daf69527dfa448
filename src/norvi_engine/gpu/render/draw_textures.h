// The texture and sampler words of a draw's shared constants: each fetch
// slot the shaders sample is bound through the host textures and its
// bindless texture and sampler slots go into the words they read.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>

#include "gpu/render/draw_constants.h"
#include "gpu/render/textures.h"

namespace norvi::gpu {

struct Targets;

// Words 0..127 of `shared`: default words, then for each slot i < 26 of
// `fetch_mask` its texture word in the array of its kind and its sampler
// word at 96 + i. `effects` (26 entries) receives what each bind did;
// `reusable` whether the words may be reused by the next chain draw: the
// latched cpu_memos switch, cleared when a slot with an object was bound
// afresh. With that switch a slot whose object, fetch and header words,
// texture frame and epochs equal its last bind's takes that bind's words
// and effects again (the effects' transitions and counts repeated).
// `targets`: the draw's, consulted for textures that are its own targets.
void FillTextures(const uint8_t* image, uint32_t fetch_mask, SharedConstants& shared, BindEffects* effects, bool* reusable,
                  const Targets* targets);

// The layout changes and counts a reused bind repeats.
void ApplyBindEffectsLocked(const BindEffects& effects);

// The draw's targets while its textures are filled (null otherwise).
const Targets* CurrentTargetsLocked();

}  // namespace norvi::gpu
