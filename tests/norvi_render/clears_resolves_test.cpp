// Clears and resolves over the null backend: the rectangles and attachments they record, scaling, aliases, clipping, skipping, depth resolves and the front buffer.
#include <gtest/gtest.h>

#include "gpu/backend/present_keys.h"
#include "gpu/backend/scanout.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/resolves.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"
#include "render_fixture.h"
#include "rex/cvar.h"

// Runs clears and resolves over a backend that records commands instead of drawing, then compares
// the recorded rectangles, attachments and copies with worked values. The fixtures describe
// surfaces and textures at fixed guest addresses and bind them in a device image, which the clear
// and resolve calls read their targets from. Reading the commands also empties the record, so
// tests drain it before the step they measure. A surface's write_count ties the two halves
// together: a clear raises it, and a resolve compares it to tell whether its source has changed.
// The last tests follow a resolved texture to the front buffer, the idle release and the
// diagnostic view.
REX_DECLARE_FLAG_STRING(norvi_resolution);
REX_DECLARE_FLAG_STRING(quelm_norvi_diag_show_texture);

namespace norvi::gpu::testing {
namespace {

class ClearsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    Surface(kColour, {});
    Surface(kDepth, SurfaceSpec{1280, 720, 300, 1280, 0, 0, 22});
    BindImageTargets(kColour, 0, kDepth);
    // Drops what the set-up itself recorded, so a test's first read holds its own commands.
    Commands();
  }
  void TearDown() override {
    // The scale is shared by the whole process. The flag alone changes nothing until it is
    // latched, so both steps are needed to give the next test 720p again.
    norvi_resolution() = "720p";
    LatchResolutionScaleLocked();
    SetTilingExtentLocked(0, 0);
    RenderTest::TearDown();
  }
  // The clears recorded since the last call (uploads and discards aside).
  std::vector<plume::null::NullCommand> Clears() {
    std::vector<plume::null::NullCommand> out;
    // Taking the commands empties the record, so copies and draws passed over here are lost to a
    // later call.
    for (auto& c : Commands()) {
      if (c.op.rfind("clear", 0) == 0) out.push_back(std::move(c));
    }
    return out;
  }
  // The texture a recorded clear wrote: the framebuffer's attachment.
  static const plume::RenderTexture* Cleared(const plume::null::NullCommand& c) {
    if (c.op == "clear depth-stencil") return plume::null::FramebufferDepth(c.framebuffer);
    const auto colours = plume::null::FramebufferColors(c.framebuffer);
    // An attachment number past the framebuffer's colours gives null, which then fails the
    // comparison with a real texture.
    return c.attachment < colours.size() ? colours[c.attachment] : nullptr;
  }
  static constexpr uint32_t kColour = 0x40030000, kDepth = 0x40030100, kAlias = 0x40030200, kSecond = 0x40030300;
  const float kBlue[4] = {0, 0, 1, 1};
};

TEST_F(ClearsTest, RectanglesFollowTheViewportTheTargetsAndTheScale) {
  // Rectangles are left, top, right and bottom edges. A viewport of zero size narrows nothing. One
  // starting at 100.5 and 640 wide ends at 740.5, and both edges drop their fraction to give 100
  // and 740. At scale 3/2 the edges 1 and 3 become 1.5 and 4.5 and round up to 2 and 5. The start
  // 0xFFFFFFFB is -5 as a signed number and is clamped to 0.
  const struct {
    const char* what;
    bool rect;
    ClearRect r;
    float viewport[4];
    const char* resolution;
    plume::RenderRect want;
  } cases[] = {
      {"whole targets", false, {}, {0, 0, 0, 0}, "720p", {0, 0, 1280, 720}},
      {"narrowed to the viewport", false, {}, {100.5f, 50, 640, 360}, "720p", {100, 50, 740, 410}},
      {"a negative start is clamped", true, {0xFFFFFFFBu, 0xFFFFFF00u, 64, 64}, {0, 0, 0, 0}, "720p", {0, 0, 64, 64}},
      {"an end past the target", true, {1200, 700, 5000, 5000}, {0, 0, 0, 0}, "720p", {1200, 700, 1280, 720}},
      {"scale 2/1", false, {}, {0, 0, 1280, 720}, "1440p", {0, 0, 2560, 1440}},
      {"scale 3/2 rounds each edge", true, {1, 1, 3, 3}, {0, 0, 0, 0}, "1080p", {2, 2, 5, 5}},
  };
  for (const auto& c : cases) {
    norvi_resolution() = c.resolution;
    LatchResolutionScaleLocked();
    Viewport(c.viewport[0], c.viewport[1], c.viewport[2], c.viewport[3]);
    // Empties the record, so that the count of two below covers this case's clear alone.
    Commands();
    // 0x31 asks for colour 0 (1), depth (0x10) and stencil (0x20), which are recorded as two
    // commands. The stencil value 0x1FF is cut to its low eight bits, 0xFF.
    ClearStateLocked(image_.data(), 0x31, c.rect ? &c.r : nullptr, kBlue, 1.0f, 0x1FF);
    const auto cmds = Clears();
    ASSERT_EQ(2u, cmds.size()) << c.what;
    EXPECT_EQ("clear color", cmds[0].op) << c.what;
    EXPECT_EQ(0u, cmds[0].attachment) << c.what;
    ASSERT_EQ(1u, cmds[0].rects.size()) << c.what;
    const plume::RenderRect& r = cmds[0].rects[0];
    EXPECT_EQ(c.want.left, r.left) << c.what;
    EXPECT_EQ(c.want.top, r.top) << c.what;
    EXPECT_EQ(c.want.right, r.right) << c.what;
    EXPECT_EQ(c.want.bottom, r.bottom) << c.what;
    EXPECT_EQ(1.0f, cmds[0].colour[2]) << c.what;
    EXPECT_EQ("clear depth-stencil", cmds[1].op) << c.what;
    EXPECT_TRUE(cmds[1].clear_depth && cmds[1].clear_stencil) << c.what;
    EXPECT_EQ(0xFFu, cmds[1].stencil) << c.what;
    EXPECT_EQ(c.want.right, cmds[1].rects[0].right) << c.what;
    EXPECT_EQ(GetHostSurfaceLocked(kDepth)->texture.get(), Cleared(cmds[1])) << c.what;
  }
}

TEST_F(ClearsTest, AStencilOnlyClearMarksTheStencilWritten) {
  HostSurface* depth = GetHostSurfaceLocked(kDepth);
  ASSERT_NE(nullptr, depth);
  EXPECT_FALSE(depth->stencil_written);
  const uint64_t writes = depth->write_count;
  ClearStateLocked(image_.data(), 32, nullptr, kBlue, 0.5f, 7);
  const auto cmds = Clears();
  ASSERT_EQ(1u, cmds.size());
  EXPECT_FALSE(cmds[0].clear_depth);
  EXPECT_TRUE(cmds[0].clear_stencil);
  EXPECT_TRUE(depth->stencil_written);
  // One clear counts as one write, even when it touches the stencil alone. A later resolve needs
  // this to see that the surface has changed.
  EXPECT_EQ(writes + 1, depth->write_count);
  // Nothing without targets or with an empty rectangle.
  const ClearRect empty{10, 10, 10, 20};
  // From 10 to 10 is zero wide, so the height of 10 does not matter.
  ClearStateLocked(image_.data(), 0x31, &empty, kBlue, 1.0f, 0);
  ClearStateLocked(nullptr, 0x31, nullptr, kBlue, 1.0f, 0);
  EXPECT_TRUE(Clears().empty());
}

TEST_F(ClearsTest, AnAliasInAnotherFormatIsClearedClippedToItsSize) {
  // The spec keeps the default placement that kColour also has, so the two surfaces share memory
  // while format and size differ.
  SurfaceSpec alias;
  alias.colour_format = 5;
  alias.width = 640;
  alias.height = 360;
  Surface(kAlias, alias);
  HostSurface* a = GetHostSurfaceLocked(kAlias);
  ASSERT_NE(nullptr, a);
  Commands();
  // The mask names colour 0 only, yet two clears follow: the bound surface first, then the alias,
  // cut from 1280x720 to its own 640x360.
  ClearStateLocked(image_.data(), 1, nullptr, kBlue, 1.0f, 0);
  const auto cmds = Clears();
  ASSERT_EQ(2u, cmds.size());
  EXPECT_EQ(GetHostSurfaceLocked(kColour)->texture.get(), Cleared(cmds[0]));
  EXPECT_EQ(a->texture.get(), Cleared(cmds[1]));
  EXPECT_EQ(640, cmds[1].rects[0].right);
  EXPECT_EQ(360, cmds[1].rects[0].bottom);
  EXPECT_EQ(1.0f, cmds[1].colour[2]);
}

TEST_F(ClearsTest, AFramebufferWithFewerAttachmentsClearsOnlyThose) {
  Surface(kSecond, SurfaceSpec{1280, 720, 500, 1280, 1});  // two samples: no texture
  BindImageTargets(kColour, kSecond, 0);
  // Mask 3 asks for colours 0 and 1. The second surface has no texture and so no attachment, and a
  // clear of attachment 1 would address something the framebuffer lacks.
  ClearStateLocked(image_.data(), 3, nullptr, kBlue, 1.0f, 0);
  const auto cmds = Clears();
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ(0u, cmds[0].attachment);
}

// Adds two destinations to the bound surfaces: a small one, so that clipping at the destination
// shows, and one of the full 1280x720 for the front buffer. Tests that resolve depth describe
// kDepthDest themselves.
class ResolvesTest : public ClearsTest {
 protected:
  void SetUp() override {
    ClearsTest::SetUp();
    Texture2D(kDest, 256, 128, 0xA0100000u);
    Texture2D(kFront, 1280, 720, 0xA0200000u);
  }
  static constexpr uint32_t kDest = 0x40040000, kFront = 0x40040100, kDepthDest = 0x40040200;
};

TEST_F(ResolvesTest, ColourResolvesClipToTheSourceAndTheDestinationLevel) {
  // The box is what is read from the source, dx and dy where it lands. From offset 200, 100 a
  // 256x128 texture has room for 56x28, so a 300x300 rectangle shrinks to that. At the source's
  // edge 1270 to 1300 is cut to 1280. A negative offset becomes 0, and an offset of 300 lies past
  // the width of 256, so nothing is copied.
  const struct {
    const char* what;
    bool rect;
    ClearRect r;
    int32_t x, y;
    bool copies;
    plume::RenderBox box;
    uint32_t dx, dy;
  } cases[] = {
      {"no rectangle: the destination's size", false, {}, 0, 0, true, {0, 0, 0, 256, 128, 1}, 0, 0},
      {"a rectangle at an offset", true, {10, 20, 110, 70}, 5, 6, true, {10, 20, 0, 110, 70, 1}, 5, 6},
      {"cut to what fits from the offset", true, {0, 0, 300, 300}, 200, 100, true, {0, 0, 0, 56, 28, 1}, 200, 100},
      {"a negative offset is clamped", true, {0, 0, 8, 8}, -4, -9, true, {0, 0, 0, 8, 8, 1}, 0, 0},
      {"an offset past the destination", true, {0, 0, 8, 8}, 300, 0, false, {}, 0, 0},
      {"a rectangle past the source", true, {1270, 710, 1300, 800}, 0, 0, true, {1270, 710, 0, 1280, 720, 1}, 0, 0},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    // Another place each time, so no resolve is skipped as a repeat.
    Commands();
    ResolveStateLocked(image_.data(), 0, c.rect ? &c.r : nullptr, kDest, nullptr, c.x, c.y, 0, 0, nullptr, 0, 0);
    std::vector<plume::null::NullCommand> copies;
    for (const auto& cmd : Commands()) {
      if (cmd.op == "copy texture") copies.push_back(cmd);
    }
    ++n;
    // A skipped resolve must leave no copy at all, not one with an empty box.
    if (!c.copies) {
      EXPECT_TRUE(copies.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(1u, copies.size()) << c.what;
    const auto& cp = copies[0];
    EXPECT_EQ(FindHostTextureLocked(kDest)->texture.get(), cp.dst) << c.what;
    EXPECT_EQ(GetHostSurfaceLocked(kColour)->texture.get(), cp.src) << c.what;
    EXPECT_EQ(0u, cp.dst_subresource) << c.what;
    EXPECT_EQ(c.box.left, cp.box.left) << c.what;
    EXPECT_EQ(c.box.top, cp.box.top) << c.what;
    EXPECT_EQ(c.box.right, cp.box.right) << c.what;
    EXPECT_EQ(c.box.bottom, cp.box.bottom) << c.what;
    EXPECT_EQ(c.dx, cp.dst_x) << c.what;
    EXPECT_EQ(c.dy, cp.dst_y) << c.what;
  }
  EXPECT_EQ(6u, n);
}

TEST_F(ResolvesTest, ARepeatIsSkippedALevelTheTextureLacksWritesNothing) {
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  Commands();
  // The same arguments with an unchanged source: the destination already holds this picture, so no
  // second copy is recorded.
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  for (const auto& c : Commands()) EXPECT_NE("copy texture", c.op);
  // Drawn into since: copied again.
  ++GetHostSurfaceLocked(kColour)->write_count;
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  int copies = 0;
  for (const auto& c : Commands()) copies += c.op == "copy texture";
  EXPECT_EQ(1, copies);
  // Level 1 of a destination made with one level: level 0 is left alone.
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 1, 0, nullptr, 0, 0);
  for (const auto& c : Commands()) EXPECT_NE("copy texture", c.op);
}

TEST_F(ResolvesTest, AMultisampledSourceResolvesIntoTheDestination) {
  Surface(kSecond, SurfaceSpec{1280, 720, 600, 1280, 2});
  BindImageTargets(kSecond);
  const ClearRect r{0, 0, 64, 32};
  // A multisampled source is recorded as "resolve" instead of "copy texture", with the offset and
  // the 64x32 rectangle carried over unchanged.
  ResolveStateLocked(image_.data(), 0, &r, kDest, nullptr, 16, 8, 0, 0, nullptr, 0, 0);
  std::vector<plume::null::NullCommand> resolves;
  for (const auto& c : Commands()) {
    if (c.op == "resolve") resolves.push_back(c);
  }
  ASSERT_EQ(1u, resolves.size());
  EXPECT_EQ(16u, resolves[0].dst_x);
  EXPECT_EQ(8u, resolves[0].dst_y);
  EXPECT_EQ(64, resolves[0].box.right);
  EXPECT_EQ(32, resolves[0].box.bottom);
}

TEST_F(ResolvesTest, ClearAfterClearsOnlyWhatTheSourceHas) {
  const float red[4] = {1, 0, 0, 1};
  // 0x104: depth source, clear colour after: the depth is resolved, nothing cleared.
  Texture2D(kDepthDest, 1280, 720, 0xA0300000u, 6);
  // In the flags 4 selects depth as the source, 0x100 asks for a colour clear afterwards and 0x200
  // for a depth and stencil clear. A depth source has no colour, so 0x104 clears nothing although
  // a colour is passed.
  ResolveStateLocked(image_.data(), 0x104, nullptr, kDepthDest, nullptr, 0, 0, 0, 0, red, 1.0f, 0);
  auto cmds = Commands();
  for (const auto& c : cmds) EXPECT_EQ(std::string::npos, c.op.find("clear")) << c.op;
  HostTexture* depth_dest = FindHostTextureLocked(kDepthDest);
  ASSERT_NE(nullptr, depth_dest);
  EXPECT_EQ(static_cast<uint32_t>(plume::RenderFormat::R32_FLOAT), depth_dest->host_format);
  ASSERT_NE(nullptr, depth_dest->words);
  EXPECT_TRUE(depth_dest->words_current);
  // 0x204: its depth and stencil cleared after.
  ++GetHostSurfaceLocked(kDepth)->write_count;
  ResolveStateLocked(image_.data(), 0x204, nullptr, kDepthDest, nullptr, 0, 0, 0, 0, red, 1.0f, 0);
  cmds = Commands();
  ASSERT_FALSE(cmds.empty());
  // The clear has to be the last command. Recorded earlier, it would wipe the depth before the
  // resolve had read it.
  EXPECT_EQ("clear depth-stencil", cmds.back().op);
  EXPECT_TRUE(cmds.back().clear_depth && cmds.back().clear_stencil);
  // 0x100 from colour 0: the resolve, then the clear with the given colour.
  ResolveStateLocked(image_.data(), 0x100, nullptr, kFront, nullptr, 0, 0, 0, 0, red, 1.0f, 0);
  cmds = Commands();
  ASSERT_GE(cmds.size(), 2u);
  // Copy first, then clear: the other way round the destination would receive the red instead of
  // the picture.
  EXPECT_EQ("copy texture", cmds[cmds.size() - 2].op);
  EXPECT_EQ("clear color", cmds.back().op);
  EXPECT_EQ(1.0f, cmds.back().colour[0]);
  EXPECT_EQ(1280, cmds.back().rects[0].right);
}

TEST_F(ResolvesTest, DepthResolvesIntoLevelsOrSlicesAreNotDone) {
  RenderLog log;
  Texture2D(kDepthDest, 1280, 720, 0xA0300000u, 6);
  for (int i = 0; i < 3; ++i) ResolveStateLocked(image_.data(), 4, nullptr, kDepthDest, nullptr, 0, 0, 1, 0, nullptr, 0, 0);
  // Three identical attempts give two log lines, so the message is limited and cannot flood the
  // log.
  EXPECT_EQ(2, log.Count("Depth resolve into 40040200 (level 1, slice 0) not done"));
  for (const auto& c : Commands()) EXPECT_NE("draw", c.op);
}

// Words are written by the first 300 resolves only; asked for after the
// source was drawn into, they stay as they were (counted), never a copy of
// the changed depth.
TEST_F(ResolvesTest, LazyDepthWordsStayStaleOnceTheSourceChanged) {
  Texture2D(kDepthDest, 1280, 720, 0xA0300000u, 6);
  HostSurface* depth = GetHostSurfaceLocked(kDepth);
  ASSERT_NE(nullptr, depth);
  HostTexture* dest = nullptr;
  for (int i = 0; i < 300; ++i) {
    // An unchanged source would make the resolve a repeat, and it would not count towards the 300.
    ++depth->write_count;  // drawn into between resolves: none is skipped
    ResolveStateLocked(image_.data(), 4, nullptr, kDepthDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
    dest = FindHostTextureLocked(kDepthDest);
    ASSERT_NE(nullptr, dest);
    ASSERT_TRUE(dest->words_current) << i;
  }
  // Entry 0 counts words put off, entry 2 words that could no longer be made. The counters are
  // global, so the test compares differences, not totals.
  const uint64_t deferred = quelm::norvi_gpu::g_words_lazy[0].load();
  ++depth->write_count;
  // Resolve 301: the depth itself is still resolved, but its words are left for later and marked
  // as not current.
  ResolveStateLocked(image_.data(), 4, nullptr, kDepthDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  EXPECT_FALSE(dest->words_current);
  EXPECT_EQ(deferred + 1, quelm::norvi_gpu::g_words_lazy[0].load());
  // The source changed since: nothing to make the words from.
  ++depth->write_count;
  const uint64_t lost = quelm::norvi_gpu::g_words_lazy[2].load();
  Commands();
  // The request fails, yet it is remembered in words_wanted, and that makes the next resolve write
  // the words at once although the first 300 are used up.
  EnsureDepthWordsLocked(*dest);
  EXPECT_FALSE(dest->words_current);
  EXPECT_TRUE(dest->words_wanted);
  EXPECT_EQ(lost + 1, quelm::norvi_gpu::g_words_lazy[2].load());
  for (const auto& c : Commands()) EXPECT_NE("draw", c.op);
  // Wanted from now on: the next resolve writes them at once.
  ResolveStateLocked(image_.data(), 4, nullptr, kDepthDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  EXPECT_TRUE(dest->words_current);
}

TEST_F(ResolvesTest, TheFrontBufferIsTheResolvedTexture) {
  EXPECT_FALSE(FrontBufferWrittenLocked(kFront));
  // Slot -1 means there is no image to show. An address counts as a front buffer only after a
  // resolve has written it.
  EXPECT_EQ(-1, FrontBufferImageLocked(kFront).slot);
  ResolveStateLocked(image_.data(), 0, nullptr, kFront, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  EXPECT_TRUE(FrontBufferWrittenLocked(kFront));
  const PresentImage image = FrontBufferImageLocked(kFront);
  EXPECT_NE(-1, image.slot);
  EXPECT_EQ(FindHostTextureLocked(kFront)->texture.get(), image.texture);
  EXPECT_EQ(1280u, image.shown_width);
  EXPECT_EQ(720u, image.shown_height);
  ASSERT_NE(nullptr, image.layout);
  // The resolve leaves the texture in the layout for sampling, which the present step can read
  // through this pointer.
  EXPECT_EQ(static_cast<uint32_t>(plume::RenderTextureLayout::SHADER_READ), *image.layout);
  // Released with its object.
  ReleaseHostTextureLocked(kFront);
  EXPECT_FALSE(FrontBufferWrittenLocked(kFront));
}

// Every 120th texture frame with 6,144 or more slots in use: idle entries
// go, what a resolve wrote stays, and the line is logged even when nothing
// was released.
TEST_F(ResolvesTest, ANearlyFullTableReleasesIdleTexturesEvery120thFrame) {
  RenderLog log;
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  TextureEntryLocked(0x40050000);  // an entry whose creation failed: no texture
  g_texture_frame.store(1000);
  // Makes the resolved texture look unused for over a thousand frames, so its age alone would let
  // it go.
  FindHostTextureLocked(kDest)->last_use = 0;
  // Below the mark nothing happens at frame 1080.
  g_texture_frame.store(1079);
  AdvanceTextureFrameLocked();
  EXPECT_EQ(0, log.Count("bindless table nearly full"));
  // Proves that the entry without a texture is still in the table, so the release counted further
  // down can be this one.
  std::unique_ptr<HostTexture>* empty = &TextureEntryLocked(0x40050000);
  ASSERT_EQ(nullptr, empty->get());
  while (Video::TextureSlotsInUseLocked() < 6200) ASSERT_NE(~0u, Video::AllocateTextureSlotLocked());
  // Not a multiple of 120: nothing.
  g_texture_frame.store(1100);
  AdvanceTextureFrameLocked();
  EXPECT_EQ(0, log.Count("bindless table nearly full"));
  // 1199 becomes 1200, ten times 120, now with 6200 slots in use, above the mark of 6144. The
  // entry that goes held no slot, so the line still says 6200.
  g_texture_frame.store(1199);
  AdvanceTextureFrameLocked();
  EXPECT_EQ(1, log.Count("Textures: bindless table nearly full; 1 idle host textures released (6200 of 8192 slots in use)"));
  // Idle for just as long, but its contents came from a resolve, so releasing it would lose the
  // picture.
  EXPECT_NE(nullptr, FindHostTextureLocked(kDest));
  // The next pass releases nothing and still says so.
  g_texture_frame.store(1319);
  AdvanceTextureFrameLocked();
  EXPECT_EQ(1, log.Count("Textures: bindless table nearly full; 0 idle host textures released"));
}

// The diagnostic view shows the host texture of the address it names
// instead of the frame; the address is read once, at the first present.
TEST_F(ResolvesTest, TheDiagnosticViewShowsTheNamedHostTexture) {
  // The text is hexadecimal without a prefix and names kDest. It has to be set before the first
  // call below, since the address is read once.
  quelm_norvi_diag_show_texture() = "40040000";
  quelm_norvi_diag_show_gamma() = 2.5;
  PresentImage game;
  // A marker for the game's own image: getting 77 back means the view fell through to it.
  game.slot = 77;
  // Nothing made for it yet: the game's image.
  EXPECT_EQ(77, DiagTextureImageLocked(game).slot);
  ResolveStateLocked(image_.data(), 0, nullptr, kDest, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
  HostTexture* t = FindHostTextureLocked(kDest);
  ASSERT_NE(nullptr, t);
  const PresentImage shown = DiagTextureImageLocked(game);
  EXPECT_EQ(t->texture.get(), shown.texture);
  EXPECT_EQ(static_cast<int32_t>(t->slot), shown.slot);
  // The pointer leads into the host texture itself, so this image must not be used after that
  // texture is released.
  EXPECT_EQ(&t->layout, shown.layout);
  EXPECT_EQ(256u, shown.width);
  EXPECT_EQ(128u, shown.height);
  EXPECT_EQ(0u, shown.shown_width);
  EXPECT_EQ(2.5f, shown.gamma);
  // Released: the game's image again.
  ReleaseHostTextureLocked(kDest);
  // The lookup is made again at each call, so a released texture is not shown from a kept pointer.
  EXPECT_EQ(77, DiagTextureImageLocked(game).slot);
}

}  // namespace
}  // namespace norvi::gpu::testing
