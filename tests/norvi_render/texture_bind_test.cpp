// Texture binds over the null backend: defaults, identity, the header against the device's fetch, resolve destinations and depth words under a texture, swizzle views, creation failures, and when content is uploaded again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gpu/render/draw_targets.h"
#include "gpu/render/draw_textures.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/resolves.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/texture_fills.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "render_fixture.h"
#include "rex/cvar.h"

REX_DECLARE_FLAG_BOOL(quelm_norvi_memory_policy);

namespace norvi::gpu::testing {
namespace {

using plume::RenderSwizzle;

// Fetch words from their bit table (see texture_level_layout.h): a 2D
// 8:8:8:8 texture, tiled unless asked, base page in w1.
struct Words {
  uint32_t format = 6, width = 64, height = 64, layers = 1, dim = 1, base = 0x00400000, swizzle = 0x688, max_mip = 0;
  bool tiled = true, stacked = false;
  uint32_t mip = 0;  // page address of level 1
  TextureFetch Fetch() const {
    TextureFetch f;
    f.w[0] = 2u | ((width + 31) / 32) << 22 | (tiled ? 1u << 31 : 0u);
    f.w[1] = format | 2u << 6 | (stacked ? 1u << 10 : 0u) | base;
    f.w[2] = dim == 2 ? (width - 1) | (height - 1) << 11 | (layers - 1) << 22 : (width - 1) | (height - 1) << 13 | (layers - 1) << 26;
    f.w[3] = swizzle << 1;
    f.w[4] = max_mip << 6;
    f.w[5] = dim << 9 | mip;
    return f;
  }
};

class TextureBindTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    Commands();
  }
  // The header of `object` holds `f`'s words.
  void Header(uint32_t object, const TextureFetch& f) const {
    for (int i = 0; i < 6; ++i) W(object + 28 + 4 * i, f.w[i]);
  }
  TextureBinding Bind(uint32_t object, const TextureFetch& device, BindEffects* effects = nullptr) {
    return BindTextureLocked(object, device, effects);
  }
  // Uploads recorded since the last call.
  std::vector<plume::null::NullCommand> Uploads() {
    std::vector<plume::null::NullCommand> out;
    for (auto& c : Commands()) {
      if (c.op == "copy buffer to texture") out.push_back(std::move(c));
    }
    return out;
  }
  const plume::RenderTextureView* SlotView(uint32_t slot) const {
    auto it = null_->texture_writes.find({plume::null::SetId(State().texture_set.get()), slot});
    return it == null_->texture_writes.end() ? nullptr : it->second;
  }
  void NextFrame() { g_texture_frame.fetch_add(1); }
  static constexpr uint32_t kObject = 0x40060000;
};

TEST_F(TextureBindTest, NoObjectOrNoTextureConstantGivesTheNullTextureOfItsKind) {
  const struct {
    const char* what;
    uint32_t dim;
    bool stacked;
    uint32_t slot, kind;
  } cases[] = {
      {"2D", 1, false, 0, 1}, {"1D", 0, false, 0, 1}, {"2D array", 1, true, 1, 2}, {"3D", 2, false, 1, 2}, {"cube", 3, false, 2, 3},
  };
  for (const auto& c : cases) {
    Words w;
    w.dim = c.dim;
    w.stacked = c.stacked;
    const TextureBinding b = Bind(0, w.Fetch());
    EXPECT_EQ(c.slot, b.slot) << c.what;
    EXPECT_EQ(c.kind, b.kind) << c.what;
    EXPECT_FALSE(b.array) << c.what;
    // A constant that is not a texture's (type 0), in header and device.
    TextureFetch f = w.Fetch();
    f.w[0] &= ~3u;
    Header(kObject, f);
    EXPECT_EQ(c.slot, Bind(kObject, f).slot) << c.what;
  }
  EXPECT_EQ(nullptr, FindHostTextureLocked(kObject));
  EXPECT_TRUE(Uploads().empty());
}

// Each kind's host texture: its description, level count, and one upload
// per level and layer at the level's size.
TEST_F(TextureBindTest, TexturesOfEachKindAreMadeOnceAndUploadedPerLevelAndLayer) {
  const struct {
    const char* what;
    Words w;
    plume::RenderTextureDimension dimension;
    uint32_t array_size, depth, levels;
    plume::RenderFormat format;
    uint32_t uploads;  // levels x host layers
    uint32_t kind;
    bool array;
  } cases[] = {
      {"2D with all levels", {6, 64, 32, 1, 1, 0x00400000, 0x688, 15, true, false, 0x00408000}, plume::RenderTextureDimension::TEXTURE_2D, 1, 1, 7,
       plume::RenderFormat::R8G8B8A8_UNORM, 7, 1, false},
      {"mip range cut by the last level", {18, 64, 64, 1, 1, 0x00410000, 0x688, 2, true, false, 0x00418000}, plume::RenderTextureDimension::TEXTURE_2D, 1, 1, 3,
       plume::RenderFormat::BC1_UNORM, 3, 1, false},
      {"cube", {6, 16, 16, 6, 3, 0x00420000}, plume::RenderTextureDimension::TEXTURE_2D, 6, 1, 1, plume::RenderFormat::R8G8B8A8_UNORM, 6, 3, false},
      {"array of one: two host layers", {6, 16, 16, 1, 1, 0x00430000, 0x688, 0, true, true}, plume::RenderTextureDimension::TEXTURE_2D, 2, 1, 1,
       plume::RenderFormat::R8G8B8A8_UNORM, 2, 2, true},
      {"volume", {6, 16, 8, 4, 2, 0x00440000}, plume::RenderTextureDimension::TEXTURE_3D, 1, 4, 1, plume::RenderFormat::R8G8B8A8_UNORM, 1, 2, false},
      {"CTX1 as two-channel texels", {60, 32, 32, 1, 1, 0x00450000}, plume::RenderTextureDimension::TEXTURE_2D, 1, 1, 1,
       plume::RenderFormat::R8G8_UNORM, 1, 1, false},
  };
  uint32_t object = kObject;
  for (const auto& c : cases) {
    const TextureFetch f = c.w.Fetch();
    Header(object, f);
    const TextureBinding b = Bind(object, f);
    HostTexture* t = FindHostTextureLocked(object);
    ASSERT_NE(nullptr, t) << c.what;
    ASSERT_TRUE(t->texture) << c.what;
    const plume::RenderTextureDesc& d = t->texture->getDesc();
    EXPECT_EQ(c.dimension, d.dimension) << c.what;
    EXPECT_EQ(c.array_size, d.arraySize) << c.what;
    EXPECT_EQ(c.depth, d.depth) << c.what;
    EXPECT_EQ(c.levels, d.mipLevels) << c.what;
    EXPECT_EQ(c.format, d.format) << c.what;
    EXPECT_EQ(c.kind, b.kind) << c.what;
    EXPECT_EQ(c.array, b.array) << c.what;
    EXPECT_EQ(t->slot, b.slot) << c.what;
    const auto uploads = Uploads();
    ASSERT_EQ(c.uploads, uploads.size()) << c.what;
    for (uint32_t i = 0; i < uploads.size(); ++i) {
      const uint32_t level = i % c.levels;
      EXPECT_EQ(i, uploads[i].dst_subresource) << c.what;
      EXPECT_EQ(std::max(1u, c.w.width >> level), uploads[i].width) << c.what << " level " << level;
      EXPECT_EQ(std::max(1u, c.w.height >> level), uploads[i].height) << c.what << " level " << level;
      EXPECT_EQ(c.depth, uploads[i].depth_texels) << c.what;
    }
    // Bound again, in this frame and the next, with the same words: the
    // same texture, nothing uploaded.
    const plume::RenderTexture* made = t->texture.get();
    Bind(object, f);
    NextFrame();
    Bind(object, f);
    EXPECT_EQ(made, FindHostTextureLocked(object)->texture.get()) << c.what;
    EXPECT_TRUE(Uploads().empty()) << c.what;
    object += 0x100;
  }
}

// Row lengths of the upload ring's rows: whole 256-byte multiples of the
// host texels (CTX1: of four decoded texel rows per block row).
TEST_F(TextureBindTest, UploadRowsAreWholeMultiplesOf256Bytes) {
  const struct {
    const char* what;
    Words w;
    uint32_t row_texels;
  } cases[] = {
      {"RGBA8 40 wide: 160 bytes -> 256", {6, 40, 8}, 64},
      {"RGBA8 64 wide: 256 bytes", {6, 64, 8}, 64},
      {"R8 20 wide", {2, 20, 8}, 256},
      {"DXT1 40 wide: 10 blocks, 80 bytes -> 256", {18, 40, 8}, 128},
      {"DXT2/3 80 wide: 20 blocks, 320 bytes -> 512", {19, 80, 8}, 128},
      {"CTX1 32 wide: 8 blocks of 32 bytes -> 1024 per block row", {60, 32, 8}, 128},
  };
  uint32_t object = kObject;
  for (const auto& c : cases) {
    const TextureFetch f = c.w.Fetch();
    Header(object, f);
    Bind(object, f);
    const auto uploads = Uploads();
    ASSERT_EQ(1u, uploads.size()) << c.what;
    EXPECT_EQ(c.row_texels, uploads[0].row_width) << c.what;
    object += 0x100;
  }
}

// The device's fetch constant wins where the header describes other data or
// is stale; the texture then holds what the device describes.
TEST_F(TextureBindTest, TheHeaderAgainstTheDevicesFetch) {
  RenderLog log;
  const struct {
    const char* what;
    Words header, device;
    uint32_t width;  // of the texture made
    RenderSwizzle red;
    const char* line;  // logged, or empty
  } cases[] = {
      {"the header points elsewhere", {6, 32, 32, 1, 1, 0x00500000}, {6, 64, 64, 1, 1, 0x00510000}, 64, RenderSwizzle::R, ""},
      {"same place, other size", {6, 32, 32, 1, 1, 0x00520000}, {6, 64, 32, 1, 1, 0x00520000}, 64, RenderSwizzle::R,
       "its header describes other data (desc 00520086 0003E01F 00000200 vs the device's 00520086 0003E03F 00000200)"},
      {"same data, another swizzle", {6, 64, 64, 1, 1, 0x00530000, 0x688}, {6, 64, 64, 1, 1, 0x00530000, 0x60A}, 64, RenderSwizzle::B,
       "its header (same data) is stale: dword0 80800002/80800002 dword3 00000D10/00000C14 dword5 00000200/00000200 (header/device)"},
      {"equal words", {6, 16, 16, 1, 1, 0x00540000}, {6, 16, 16, 1, 1, 0x00540000}, 16, RenderSwizzle::R, ""},
  };
  uint32_t object = kObject;
  for (const auto& c : cases) {
    Header(object, c.header.Fetch());
    Bind(object, c.device.Fetch());
    HostTexture* t = FindHostTextureLocked(object);
    ASSERT_NE(nullptr, t) << c.what;
    ASSERT_TRUE(t->texture) << c.what;
    EXPECT_EQ(c.width, t->texture->getDesc().width) << c.what;
    EXPECT_EQ(c.red, plume::null::ViewDesc(t->view.get())->componentMapping.r) << c.what;
    if (*c.line) EXPECT_EQ(1, log.Count(c.line)) << c.what;
    object += 0x100;
  }
}

// Another object over a resolve destination's memory, with its size and
// format word, samples the resolve; of another size it is made from guest
// memory, with a warning. A swizzle of (Z, Y, X, W) on the destination gets
// a view and a slot of its own.
TEST_F(TextureBindTest, AGuestTextureOverAResolveDestinationSamplesTheResolve) {
  RenderLog log;
  constexpr uint32_t kColour = 0x40030000, kDest = 0x40040000;
  Surface(kColour, {});
  BindImageTargets(kColour);
  Words dest{6, 256, 128, 1, 1, 0x00600000};
  Header(kDest, dest.Fetch());
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  HostTexture* rd = FindHostTextureLocked(kDest);
  ASSERT_NE(nullptr, rd);
  Commands();

  Header(kObject, dest.Fetch());
  BindEffects effects;
  const TextureBinding b = Bind(kObject, dest.Fetch(), &effects);
  EXPECT_EQ(rd->slot, b.slot);
  EXPECT_EQ(rd, effects.texture);
  EXPECT_EQ(nullptr, FindHostTextureLocked(kObject));
  EXPECT_TRUE(Uploads().empty());

  Words other = dest;
  other.width = 128;
  Header(kObject + 0x100, other.Fetch());
  Bind(kObject + 0x100, other.Fetch());
  ASSERT_NE(nullptr, FindHostTextureLocked(kObject + 0x100));
  EXPECT_EQ(1u, Uploads().size());
  EXPECT_EQ(1, log.Count("texture 40060100 (format 6) made from guest memory over resolve destination 40040000 (256x128 format 6"));

  // The destination itself through the device's (Z, Y, X, W): a view of its own.
  Words zyxw = dest;
  zyxw.swizzle = 0x60A;  // selectors 2, 1, 0, 3
  const uint32_t main_slot = rd->slot;
  const TextureBinding swizzled = Bind(kDest, zyxw.Fetch());
  EXPECT_NE(main_slot, swizzled.slot);
  ASSERT_NE(nullptr, SlotView(swizzled.slot));
  const plume::RenderComponentMapping m = plume::null::ViewDesc(SlotView(swizzled.slot))->componentMapping;
  EXPECT_EQ(RenderSwizzle::B, m.r);
  EXPECT_EQ(RenderSwizzle::G, m.g);
  EXPECT_EQ(RenderSwizzle::R, m.b);
  EXPECT_EQ(RenderSwizzle::A, m.a);
  EXPECT_EQ(swizzled.slot, Bind(kDest, zyxw.Fetch()).slot);
  EXPECT_EQ(main_slot, Bind(kDest, dest.Fetch()).slot);
  EXPECT_EQ(rd, FindHostTextureLocked(kDest));
}

// An 8:8:8:8 texture over a depth resolve of its size samples a copy of the
// words, copied again only after another resolve.
TEST_F(TextureBindTest, AnRgba8TextureOverADepthResolveSamplesACopyOfItsWords) {
  constexpr uint32_t kDepth = 0x40030100, kDest = 0x40040200;
  Surface(kDepth, SurfaceSpec{1280, 720, 300, 1280, 0, 0, 22});
  BindImageTargets(0, 0, kDepth);
  // The title's depth texture (24:8) and its 8:8:8:8 view of the same memory.
  const Words dest{22, 1280, 720, 1, 1, 0x00700000};
  Words view = dest;
  view.format = 6;
  Header(kDest, dest.Fetch());
  ResolveStateLocked(image_.data(), 4, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  HostTexture* rd = FindHostTextureLocked(kDest);
  ASSERT_NE(nullptr, rd);
  ASSERT_NE(nullptr, rd->words);
  Commands();
  auto copies = [&] {
    uint32_t n = 0;
    for (const auto& c : Commands()) {
      if (c.op == "copy texture" && c.src == rd->words->texture.get()) ++n;
      EXPECT_NE("copy buffer to texture", c.op);
    }
    return n;
  };
  Header(kObject, view.Fetch());
  BindEffects effects;
  Bind(kObject, view.Fetch(), &effects);
  EXPECT_TRUE(effects.depth_words);
  HostTexture* t = FindHostTextureLocked(kObject);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(1u, copies());
  NextFrame();
  Bind(kObject, view.Fetch());
  EXPECT_EQ(0u, copies());
  GetHostSurfaceLocked(kDepth)->write_count += 1;
  ResolveStateLocked(image_.data(), 4, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  Commands();
  Bind(kObject, view.Fetch());
  EXPECT_EQ(1u, copies());
}

// A texture the device cannot make: the null texture, logged once, and not
// tried again at the next binds.
TEST_F(TextureBindTest, CreationFailuresGiveTheNullTextureAndAreLoggedOnce) {
  const struct {
    const char* what;
    Words w;
    plume::null::Kind fail;  // kCount: nothing fails
    const char* line;
  } cases[] = {
      {"texture", {6, 64, 32}, plume::null::Kind::kTexture, "Texture 40060000: format 6 64x32x1 not supported"},
      {"view", {6, 64, 16}, plume::null::Kind::kTextureView, "Texture 40060100: format 6 64x16x1 not supported"},
      {"unsupported format (1_REVERSE)", {1, 64, 32}, plume::null::Kind::kCount, "Texture 40060200: format 1 64x32x1 not supported"},
  };
  uint32_t object = kObject;
  for (const auto& c : cases) {
    RenderLog log;
    if (c.fail != plume::null::Kind::kCount) Fail(c.fail, 1);
    const TextureFetch f = c.w.Fetch();
    Header(object, f);
    const uint32_t textures = Created(plume::null::Kind::kTexture);
    EXPECT_EQ(0u, Bind(object, f).slot) << c.what;
    const uint32_t after = Created(plume::null::Kind::kTexture);
    NextFrame();
    EXPECT_EQ(0u, Bind(object, f).slot) << c.what;
    EXPECT_EQ(after, Created(plume::null::Kind::kTexture)) << c.what;
    EXPECT_LE(after - textures, 1u) << c.what;
    if (*c.line) EXPECT_EQ(1, log.Count(c.line)) << c.what;
    EXPECT_TRUE(Uploads().empty()) << c.what;
    // The entry stays, without a texture, until eviction takes it.
    ASSERT_NE(nullptr, FindHostTextureLocked(object)) << c.what;
    EXPECT_FALSE(FindHostTextureLocked(object)->texture) << c.what;
    object += 0x100;
  }
}

// Tiled textures are checked once a texture frame by the bytes the sampled
// hash reads: a change there uploads again, one elsewhere does not.
TEST_F(TextureBindTest, ATiledTextureIsUploadedAgainOnlyWhenItsSampledBytesChange) {
  // 256 x 256 x 4 bytes: the samples are bytes 0-255, the last 256, and
  // 64-byte windows at 256 + floor(261568 k / 9), k = 1..8 (the first at
  // 29319).
  Words w{6, 256, 256, 1, 1, 0x00800000};
  const TextureFetch f = w.Fetch();
  Header(kObject, f);
  auto poke = [&](uint32_t offset) {
    const uint32_t a = guest::kPhysicalViewBase + 0x00800000 + offset;
    guest::Memory().Store8(a, guest::Memory().Load8(a) + 1);
  };
  Bind(kObject, f);
  EXPECT_EQ(1u, Uploads().size());
  const struct {
    const char* what;
    uint32_t offset;
    bool uploads;
  } cases[] = {
      {"the first bytes", 10, true},      {"between the samples", 1000, false}, {"the first window", 29319 + 63, true},
      {"before it", 29318, false},        {"the last bytes", 262143, true},     {"before them", 262143 - 256, false},
  };
  for (const auto& c : cases) {
    poke(c.offset);
    // Not again in the same frame.
    Bind(kObject, f);
    EXPECT_TRUE(Uploads().empty()) << c.what;
    NextFrame();
    Bind(kObject, f);
    EXPECT_EQ(c.uploads ? 1u : 0u, Uploads().size()) << c.what;
  }
}

// Linear textures are hashed whole; their reads wait for the flush. One the
// title unlocked is uploaded again at its next bind, its hash unchanged.
TEST_F(TextureBindTest, ALinearTextureUnlockedIsUploadedAgainWithItsHashUnchanged) {
  Words w{6, 64, 64, 1, 1, 0x00900000};
  w.tiled = false;
  const TextureFetch f = w.Fetch();
  Header(kObject, f);
  Bind(kObject, f);
  EXPECT_EQ(1u, Uploads().size());
  EXPECT_EQ(1u, PendingTextureFillsLocked());
  FlushTextureFillsLocked();
  EXPECT_EQ(0u, PendingTextureFillsLocked());
  HostTexture* t = FindHostTextureLocked(kObject);
  ASSERT_NE(nullptr, t);
  const uint64_t hash = t->stored_hash;

  NextFrame();
  Bind(kObject, f);
  EXPECT_TRUE(Uploads().empty());
  NoteTextureUnlocked(kObject);
  AdvanceTextureFrameLocked();
  Bind(kObject, f);
  EXPECT_EQ(1u, Uploads().size());
  EXPECT_EQ(hash, t->stored_hash);
  FlushTextureFillsLocked();

  // A change anywhere in a linear texture is seen.
  NextFrame();
  const uint32_t a = guest::kPhysicalViewBase + 0x00900000 + 5000;
  guest::Memory().Store8(a, guest::Memory().Load8(a) + 1);
  Bind(kObject, f);
  EXPECT_EQ(1u, Uploads().size());
  EXPECT_NE(hash, t->stored_hash);
}

// Changed at two checks in a row, a linear texture is volatile: uploaded at
// every check without a hash until a check every 30 frames finds it still.
TEST_F(TextureBindTest, ALinearTextureChangingEveryFrameBecomesVolatile) {
  Words w{6, 32, 32, 1, 1, 0x00A00000};
  w.tiled = false;
  const TextureFetch f = w.Fetch();
  Header(kObject, f);
  const uint32_t a = guest::kPhysicalViewBase + 0x00A00000;
  Bind(kObject, f);
  HostTexture* t = FindHostTextureLocked(kObject);
  ASSERT_NE(nullptr, t);
  for (int i = 0; i < 2; ++i) {
    NextFrame();
    guest::Memory().Store8(a, static_cast<uint8_t>(i + 1));
    Bind(kObject, f);
  }
  EXPECT_TRUE(t->is_volatile);
  Uploads();
  // Unchanged now, but uploaded at each frame's bind.
  for (int i = 0; i < 5; ++i) {
    NextFrame();
    Bind(kObject, f);
    EXPECT_EQ(1u, Uploads().size()) << i;
  }
  // The check 30 frames after the last one sees it still.
  g_texture_frame.fetch_add(30);
  Bind(kObject, f);
  EXPECT_FALSE(t->is_volatile);
  NextFrame();
  Uploads();
  Bind(kObject, f);
  EXPECT_TRUE(Uploads().empty());
  FlushTextureFillsLocked();
}

// With the memory policy and the table three quarters full, every 32nd
// texture frame releases what was not bound for 120 frames; what a resolve
// wrote stays. Without the policy nothing of this happens.
TEST_F(TextureBindTest, TheMemoryPolicyReleasesColdTexturesEvery32ndFrame) {
  RenderLog log;
  Words cold{6, 16, 16, 1, 1, 0x00B00000}, warm{6, 16, 16, 1, 1, 0x00B10000};
  Header(kObject, cold.Fetch());
  Header(kObject + 0x100, warm.Fetch());
  g_texture_frame.store(100);
  Bind(kObject, cold.Fetch());
  while (Video::TextureSlotsInUseLocked() < 6200) ASSERT_NE(~0u, Video::AllocateTextureSlotLocked());
  g_texture_frame.store(250);
  Bind(kObject + 0x100, warm.Fetch());
  const uint64_t evicted = quelm::norvi_gpu::g_reserve_evicted.load();
  // Policy off: frame 256 passes.
  g_texture_frame.store(255);
  AdvanceTextureFrameLocked();
  EXPECT_NE(nullptr, FindHostTextureLocked(kObject));
  quelm_norvi_memory_policy() = true;
  // Not a multiple of 32: nothing.
  g_texture_frame.store(256);
  AdvanceTextureFrameLocked();
  EXPECT_NE(nullptr, FindHostTextureLocked(kObject));
  g_texture_frame.store(287);
  AdvanceTextureFrameLocked();
  quelm_norvi_memory_policy() = false;
  EXPECT_EQ(nullptr, FindHostTextureLocked(kObject));      // idle for 188 frames
  EXPECT_NE(nullptr, FindHostTextureLocked(kObject + 0x100));  // for 38
  EXPECT_EQ(evicted + 1, quelm::norvi_gpu::g_reserve_evicted.load());
  EXPECT_EQ(1, log.Count("Textures: bindless table three quarters full (quelm_norvi_memory_policy); 1 cold host textures released (6201 of 8192 "
                         "slots in use)"));  // the warm texture's slot counts
}

// Released by memory: textures whose base or mip page lies in the pages
// the range touches; a mip word of 4,095 or less names no page.
TEST_F(TextureBindTest, TexturesInAMemoryRangeAreReleased) {
  const struct {
    uint32_t object;
    Words w;
    bool released;  // by the range 0x00C01800 + 0x1000 (pages 0xC01, 0xC02)
  } cases[] = {
      {kObject, {6, 16, 16, 1, 1, 0x00C00000}, false},
      {kObject + 0x100, {6, 16, 16, 1, 1, 0x00C01000}, true},
      {kObject + 0x200, {6, 16, 16, 1, 1, 0x00C02000}, true},
      {kObject + 0x300, {6, 16, 16, 1, 1, 0x00C03000}, false},
      {kObject + 0x400, {6, 16, 16, 1, 1, 0x00D00000, 0x688, 3, true, false, 0x00C02000}, true},
  };
  for (const auto& c : cases) {
    Header(c.object, c.w.Fetch());
    Bind(c.object, c.w.Fetch());
    ASSERT_NE(nullptr, FindHostTextureLocked(c.object));
  }
  ReleaseHostTexturesInMemoryLocked(0x00C01800, 0x1000);
  for (const auto& c : cases) EXPECT_EQ(c.released, FindHostTextureLocked(c.object) == nullptr) << std::hex << c.w.base;
  ReleaseHostTexturesInMemoryLocked(0x00C00000, 0);
  EXPECT_NE(nullptr, FindHostTextureLocked(kObject));
}

// FillTextures over the device image: slot i's fetch constant at 1152 + 24i
// and its object at 12720 + 4i. The oracle of every memo answer is a fresh
// bind with the memo switch off.
class SlotMemoTest : public TextureBindTest {
 protected:
  void SetUp() override {
    TextureBindTest::SetUp();
    quelm::norvi_gpu::Latched();
    saved_ = quelm::norvi_gpu::g_latched;
  }
  void TearDown() override {
    quelm::norvi_gpu::g_latched = saved_;
    TextureBindTest::TearDown();
  }
  // Slot i samples `object` (0: none) through the device's fetch `f`.
  void Slot(uint32_t i, uint32_t object, const TextureFetch& f) {
    for (int w = 0; w < 6; ++w) ImageWord(1152 + 24 * i + 4 * w, f.w[w]);
    ImageWord(12720 + 4 * i, object);
  }
  struct Filled {
    SharedConstants shared;
    BindEffects effects[26];
    bool reusable = false;
  };
  Filled Fill(uint32_t mask, bool memos) {
    quelm::norvi_gpu::g_latched.cpu_memos = memos ? 1 : 0;
    Filled out;
    std::memset(out.shared.bytes, 0xEE, sizeof out.shared.bytes);
    FillTextures(image_.data(), mask, out.shared, out.effects, &out.reusable, &targets_);
    return out;
  }
  // `got` holds the words and effects a fresh bind gives now.
  void ExpectAsFresh(const Filled& got, uint32_t mask, const char* what) {
    const Filled fresh = Fill(mask, false);
    EXPECT_EQ(0, std::memcmp(fresh.shared.bytes, got.shared.bytes, 512)) << what;
    for (uint32_t i = 0; i < 26; ++i) {
      EXPECT_EQ(fresh.effects[i].texture, got.effects[i].texture) << what << " slot " << i;
      EXPECT_EQ(fresh.effects[i].surface, got.effects[i].surface) << what << " slot " << i;
      EXPECT_EQ(fresh.effects[i].depth_float, got.effects[i].depth_float) << what << " slot " << i;
      EXPECT_EQ(fresh.effects[i].words_view, got.effects[i].words_view) << what << " slot " << i;
      EXPECT_EQ(fresh.effects[i].depth_words, got.effects[i].depth_words) << what << " slot " << i;
    }
  }
  static uint32_t Word(const Filled& f, uint32_t index) {
    uint32_t v;
    std::memcpy(&v, f.shared.bytes + 4 * index, 4);
    return v;
  }
  quelm::norvi_gpu::LatchedTuning saved_;
  Targets targets_;
};

// A 2D, a cube and a stacked texture and a slot without object: the second
// fill answers from the memo (the words stay reusable), as a fresh bind
// would, and moves a texture left in another layout back to shader read.
TEST_F(SlotMemoTest, AHitGivesTheWordsAndEffectsOfAFreshBindAndItsTransition) {
  Words flat{6, 64, 64, 1, 1, 0x00A00000};
  Words cube{6, 16, 16, 6, 3, 0x00A10000};
  Words stack{6, 16, 16, 3, 1, 0x00A20000, 0x688, 0, true, true};
  const uint32_t objects[3] = {kObject, kObject + 0x100, kObject + 0x200};
  const TextureFetch fetches[3] = {flat.Fetch(), cube.Fetch(), stack.Fetch()};
  for (uint32_t i = 0; i < 3; ++i) {
    Header(objects[i], fetches[i]);
    Slot(2 * i, objects[i], fetches[i]);
  }
  Slot(7, 0, flat.Fetch());
  const uint32_t mask = 1u | 1u << 2 | 1u << 4 | 1u << 7;

  const Filled first = Fill(mask, true);
  EXPECT_FALSE(first.reusable);  // bound afresh
  HostTexture* t = FindHostTextureLocked(kObject);
  ASSERT_NE(nullptr, t);
  // The words of each kind's array (2D at 0, 3D/array at 32, cube at 64).
  EXPECT_EQ(t->slot, Word(first, 0));
  EXPECT_EQ(FindHostTextureLocked(objects[1])->slot, Word(first, 64 + 2));
  EXPECT_EQ(0x80000000u | 0x20000000u | FindHostTextureLocked(objects[2])->slot, Word(first, 32 + 4));

  // The cube and the stack were made after the 2D texture was bound: its
  // answer is kept only from the next fill on.
  EXPECT_FALSE(Fill(mask, true).reusable);
  TransitionTextureLocked(t, plume::RenderTextureLayout::COPY_DEST);
  const size_t layouts = null_->layouts.size();
  const Filled hit = Fill(mask, true);
  EXPECT_TRUE(hit.reusable);
  ASSERT_EQ(layouts + 1, null_->layouts.size());
  EXPECT_EQ(t->texture.get(), null_->layouts[layouts].first);
  EXPECT_EQ(plume::RenderTextureLayout::SHADER_READ, null_->layouts[layouts].second);
  ExpectAsFresh(hit, mask, "hit");

  // Without the switch nothing is reused.
  EXPECT_FALSE(Fill(mask, false).reusable);
}

// Each change a bind could see makes the next fill miss (the words are not
// reusable) and give what a fresh bind gives; the fill after it hits again.
TEST_F(SlotMemoTest, EachInvalidatingChangeMisses) {
  struct Case {
    const char* what;
    // The change, made to the slot's object `o` with device words `w`.
    std::function<void(uint32_t o, Words& w)> change;
    uint32_t device_w3;  // bits the device's fetch word 3 gains (not the header's)
    bool words_change;   // the texture or sampler word differs from before
    bool uploads;       // the fresh bind uploads again (a texture made again)
  };
  const auto poke = [](uint32_t base) {
    const uint32_t a = guest::kPhysicalViewBase + base;
    guest::Memory().Store8(a, guest::Memory().Load8(a) + 1);
  };
  const Case cases[] = {
      {"a new texture frame", [&](uint32_t, Words& w) { poke(w.base); NextFrame(); }, 0, false, true},
      {"the texture epoch (the texture released)", [](uint32_t o, Words&) { ReleaseHostTextureLocked(o); }, 0, true, true},
      {"the depth epoch (a depth resolve)", [](uint32_t, Words&) { g_depth_epoch.fetch_add(1); }, 0, false, false},
      // A linear magnification filter (bits 19-20; outside the words a
      // texture is known by): another sampler, the same texture.
      {"the device's filter", [](uint32_t, Words&) {}, 1u << 19, true, false},
      {"the device's and header's swizzle", [this](uint32_t o, Words& w) {
         w.swizzle = 0x60A;
         Header(o, w.Fetch());
       }, 0, true, true},
      {"the header's mip range (the texture made again)", [this](uint32_t o, Words& w) {
         Words h = w;
         h.max_mip = 1;
         Header(o, h.Fetch());
       }, 0, true, true},
  };
  const uint32_t slot = 5;
  uint32_t object = kObject + 0x1000, base = 0x00B00000;
  for (const Case& c : cases) {
    Words w{6, 64, 64, 1, 1, base};
    Header(object, w.Fetch());
    Slot(slot, object, w.Fetch());
    Fill(1u << slot, true);
    const Filled before = Fill(1u << slot, true);
    ASSERT_TRUE(before.reusable) << c.what;
    Uploads();
    c.change(object, w);
    TextureFetch device = w.Fetch();
    device.w[3] |= c.device_w3;
    Slot(slot, object, device);
    const Filled after = Fill(1u << slot, true);
    EXPECT_FALSE(after.reusable) << c.what;
    EXPECT_EQ(c.uploads, !Uploads().empty()) << c.what;
    EXPECT_EQ(c.words_change, Word(before, slot) != Word(after, slot) || Word(before, 96 + slot) != Word(after, 96 + slot)) << c.what;
    ExpectAsFresh(after, 1u << slot, c.what);
    EXPECT_TRUE(Fill(1u << slot, true).reusable) << c.what;
    object += 0x100;
    base += 0x10000;
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
