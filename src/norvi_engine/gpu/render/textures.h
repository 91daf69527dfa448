// Host textures: the table of host textures by guest texture object, their
// creation and retirement, the texture clocks, the unlock notes guest
// threads leave, and the memory report.
//
// Render thread, renderer state mutex held, except NoteTextureUnlocked
// (any thread; the notes have a mutex of their own, never held while
// another lock is taken). The table owns every HostTexture; callers keep
// plain pointers only until the texture epoch changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/render/format_tables.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/texture_level_layout.h"
#include "gpu/render/texture_fills.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

// The swizzle selectors of a fetch (word 3 bits 1-12, three bits each).
inline uint32_t FetchSwizzle(const TextureFetch& fetch) { return (fetch.w[3] >> 1) & 0xFFF; }
// The fetch constant of a texture header's 24 big-endian bytes.
TextureFetch HeaderFetch(const uint8_t* bytes);

struct HostTexture {
  // A view with another component mapping than the main view's.
  struct SwizzleView {
    uint32_t swizzle = 0;
    std::unique_ptr<plume::RenderTextureView> view;
    uint32_t slot = ~0u;
  };

  uint32_t address = 0;
  uint32_t identity[6] = {};
  uint32_t kind = 1;  // 1 1D/2D, 2 3D and 2D arrays, 3 cube
  uint32_t guest_format = 0;
  TextureFormatInfo info;
  uint32_t width = 0, height = 0, depth = 1;
  RenderScale scale = 0;
  uint32_t levels = 1;
  uint32_t extra_mips = 0;
  // Level 0 without the main view's mapping, read to make the extra levels.
  std::unique_ptr<plume::RenderTextureView> level0_view;
  bool array = false;
  std::unique_ptr<plume::RenderTexture> texture;
  std::unique_ptr<plume::RenderTextureView> view;
  uint32_t host_format = 0;
  uint32_t scaled_width = 0, scaled_height = 0;
  uint32_t layout = 0;
  uint32_t slot = ~0u;
  bool render_target = false;
  bool resolve_destination = false;
  bool written = false;
  // The main view's description, swizzle and red/blue swap; views of
  // other swizzles are made from it.
  plume::RenderTextureViewDesc view_desc;
  uint32_t swizzle = 0;
  bool swap = false;
  std::vector<SwizzleView> swizzle_views;
  uint64_t last_use = 0;
  uint64_t resolve_signature = 0;
  // Content checks of textures made from guest memory.
  bool uploaded = false;
  uint64_t last_hash = 0;
  uint64_t stored_hash = 0;
  uint64_t last_check = ~uint64_t{0};  // texture frame; never at first
  uint64_t last_traced = ~uint64_t{0};
  bool is_volatile = false;
  int32_t consecutive_changes = 0;
  uint64_t last_full_check = 0;
  bool extent_known = false;
  uint32_t base_page = 0, mip_page = 0, base_bytes = 0, mip_bytes = 0;
  // Unlock notes (linear textures are checked again after one).
  bool unlocked = false;
  bool recently_unlocked = false;
  uint64_t last_unlock = 0;
  // A guest texture over a depth resolve's words: the resolve count its
  // copy of the words was made at.
  uint64_t copied_resolve_count = 0;
  // Depth resolve destinations: the words companion and the framebuffer
  // holding both.
  std::unique_ptr<HostTexture> words;
  std::unique_ptr<plume::RenderFramebuffer> words_framebuffer;
  uint64_t resolve_count = 0;
  bool words_wanted = false;
  bool words_current = false;
  uint32_t lazy_resolves = 0;
  uint64_t source_generation = 0, source_write_count = 0;
  int32_t source_rect[4] = {};
  int32_t dest_offset[2] = {};

  HostTexture() = default;
  HostTexture(const HostTexture&) = delete;
  HostTexture& operator=(const HostTexture&) = delete;
};

// Identity words: the fields that decide what a texture holds and how.
void IdentityWords(const TextureFetch& fetch, uint32_t out[6]);

// The clocks the draw path compares.
extern std::atomic<uint64_t> g_texture_frame;
extern std::atomic<uint64_t> g_texture_epoch;
extern std::atomic<uint64_t> g_depth_epoch;

HostTexture* FindHostTextureLocked(uint32_t object_address);
// The table entry of an address, made empty when missing.
std::unique_ptr<HostTexture>& TextureEntryLocked(uint32_t object_address);
// Makes the host texture for the fetch; render targets take `format`.
bool Create(HostTexture& texture, const TextureFetch& fetch, bool render_target, plume::RenderFormat format, bool swap, RenderScale scale,
            bool extra_mips);
void TransitionTextureLocked(HostTexture* texture, plume::RenderTextureLayout layout);
// Shader-read, depth-read, copy-source and resolve-source.
bool ReadOnlyLayout(plume::RenderTextureLayout layout);
// The four component swizzles of guest selectors (3 bits each: 0-3 a
// channel, 4 zero, 5-7 one); `swap` exchanges red and blue first, and
// single-channel formats read their one channel for any of 0-3.
plume::RenderComponentMapping SwizzleMapping(uint32_t swizzle, bool swap, plume::RenderFormat format);
// The bindless slot of a view with these selectors: the main slot, a view
// made before, or a new one (the main slot when none can be made).
uint32_t SlotForSwizzle(HostTexture& texture, uint32_t swizzle);

// What a draw samples for one fetch slot. Without a texture: the null
// textures of device creation (slot 0 2D, 1 3D and arrays, 2 cube).
struct TextureBinding {
  uint32_t slot = 0;
  uint32_t kind = 1;
  bool array = false;
  RenderScale scale = 0;
  uint32_t mip_scale = 0;  // the scale when the texture has extra mip levels
};
// What a binding used, so that a reuse of it can transition the same
// resources again.
struct BindEffects {
  HostTexture* texture = nullptr;
  HostSurface* surface = nullptr;  // a handed-over depth surface (never on Vulkan)
  bool depth_float = false;        // a depth resolve destination sampled as float
  bool words_view = false;
  bool depth_words = false;  // an 8:8:8:8 texture over a depth resolve's words
};
TextureBinding DefaultTextureBinding(const TextureFetch& fetch);
// The host texture of a guest texture object as the device's fetch
// constant describes it: a resolve destination over its memory, a copy of
// a depth resolve's words, or a texture made and uploaded from guest
// memory (again when its data changed). Needs the frame's command list.
TextureBinding BindTextureLocked(uint32_t object_address, const TextureFetch& device_fetch, BindEffects* effects);

// Uploads every level and layer through the frame slot's upload ring;
// `deferred` leaves the reading of guest memory to FlushTextureFillsLocked.
// False when the ring is exhausted or no command list is open.
bool Upload(HostTexture& texture, const TextureFetch& fetch, bool deferred);

// Content hashes of the texture's guest ranges (its extent found once):
// the whole ranges, or a few kilobytes sampled from them.
uint64_t ContentHash(const TextureFetch& fetch, HostTexture& texture);
uint64_t SampleHash(const TextureFetch& fetch, HostTexture& texture);
// Recomputes, stores it as the texture's last hash and counts the bytes.
uint64_t CheckedHash(const TextureFetch& fetch, HostTexture& texture, bool sampled);
// A linear texture's check at a bind: unlock notes, volatility, and a
// deferred upload when its data changed or the title unlocked it.
void RefreshLinearLocked(HostTexture& texture, const TextureFetch& fetch);
// Copies a depth resolve's words companion into `texture` (once per resolve).
void CopyDepthWords(HostTexture& texture, HostTexture& destination);
void Retire(HostTexture& texture);
void ReleaseHostTextureLocked(uint32_t object_address);
// Every host texture whose base range, or mip range, starts in a page of
// [physical address, + bytes).
void ReleaseHostTexturesInMemoryLocked(uint32_t physical_address, uint32_t bytes);
// Resolve destinations by the page of their base address.
void MapResolveDestinationLocked(uint32_t page, HostTexture* texture);
void MapDepthResolveLocked(uint32_t page, HostTexture* texture);
HostTexture* ResolveDestinationAtLocked(uint32_t page);
HostTexture* DepthResolveAtLocked(uint32_t page);

// Once per presented frame: the clock, the unlock notes.
void AdvanceTextureFrameLocked();
uint64_t TextureFrameLocked();
void NoteTextureUnlocked(uint32_t object_address);
// Notes not yet applied (takes the notes mutex).
std::vector<uint32_t> PendingTextureNotes();
// Applies the notes: each noted host texture is marked unlocked.
void ApplyUnlocksLocked();
// The notes the latest apply took, in order (valid until the next one).
const std::vector<uint32_t>& DrainedTextureNotesLocked();

struct TextureMemory {
  uint64_t textures = 0, bytes = 0, targets = 0, target_bytes = 0;
};
TextureMemory TextureMemoryLocked();

// The front buffer: written when a resolve wrote its host texture; the
// image is empty (slot -1) without a host texture in a bindless slot.
bool FrontBufferWrittenLocked(uint32_t object_address);
struct PresentImage;
PresentImage FrontBufferImageLocked(uint32_t object_address);

// Drops every host texture (device teardown).
void DropTexturesLocked();

}  // namespace norvi::gpu
