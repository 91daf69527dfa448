// Host surfaces over the null backend: keys and sharing, reference counts, growth, the tiling extent, the scale latch, creation failures and the framebuffer memo.
#include <gtest/gtest.h>

#include "gpu/render/draw_targets.h"
#include "gpu/render/surfaces.h"
#include "render_fixture.h"
#include "rex/cvar.h"

// Writes guest surface descriptions with Surface(), looks them up through GetHostSurfaceLocked and
// judges the result by pointer identity, generation numbers, epochs and the backend's counts of
// textures and framebuffers. A lookup is where a description takes effect: it makes the texture,
// or re-creates it when the description or the latched scale calls for that. The later tests pass
// the resulting surfaces on to the framebuffer memo and to target gathering and binding. Scale and
// tiling extent are global state shared by the tests, so the fixture puts both back after each
// one.
REX_DECLARE_FLAG_STRING(norvi_resolution);

namespace norvi::gpu::testing {
namespace {

using plume::null::Kind;

class SurfacesTest : public RenderTest {
 protected:
  void TearDown() override {
    // The flag has no effect until it is latched, so the assignment must come before the latch
    // call. Without this reset, a test that ran at 1080p would leave its scale to the next one.
    norvi_resolution() = "720p";
    LatchResolutionScaleLocked();
    SetTilingExtentLocked(0, 0);
    RenderTest::TearDown();
  }
  // Guest addresses of four surface descriptions, 0x100 bytes apart.
  static constexpr uint32_t kA = 0x40020000, kB = 0x40020100, kC = 0x40020200, kD = 0x40020300;
};

TEST(RenderScaleTable, ParsesTheFiveValuesExactlyAndScalesRounding) {
  const struct {
    const char* text;
    RenderScale scale;
    uint32_t w, h;  // 1280 x 720 scaled
  } cases[] = {
      {"720p", 0, 1280, 720}, {"480p", 1, 853, 480}, {"1080p", 2, 1920, 1080}, {"1440p", 3, 2560, 1440}, {"4K", 4, 3840, 2160},
      {"4k", 0, 1280, 720},   {"2160p", 0, 1280, 720}, {"1080P", 0, 1280, 720}, {"", 0, 1280, 720},   {"1080p ", 0, 1280, 720},
  };
  for (const auto& c : cases) {
    // The match is on the exact text: other letter case, a trailing space or an empty string falls
    // back to index 0, which is 720p.
    EXPECT_EQ(c.scale, ParseResolution(c.text)) << c.text;
    // 480p is a scale of 2/3: 1280 x 2/3 = 853.33 gives 853, and 720 x 2/3 gives exactly 480.
    EXPECT_EQ(c.w, ScaleSize(1280, c.scale)) << c.text;
    EXPECT_EQ(c.h, ScaleSize(720, c.scale)) << c.text;
  }
  // Indices 5-7 are never chosen but scale: 4/1, 6/1, 4/3.
  EXPECT_EQ(5120u, ScaleSize(1280, 5));
  EXPECT_EQ(7680u, ScaleSize(1280, 6));
  EXPECT_EQ(960u, ScaleSize(720, 7));
  // Nothing scales to 0: 1 x 2/3 rounds to 1.
  EXPECT_EQ(1u, ScaleSize(1, 1));
  // 2 x 2/3 = 1.33 also rounds to 1, so guest sizes 1 and 2 meet at the same host size.
  EXPECT_EQ(1u, ScaleSize(2, 1));
  // Coordinates, unlike sizes, may be negative and keep their sign. At index 2 the factor is 3/2,
  // so 2 becomes 3.
  EXPECT_EQ(-1, ScaleCoord(-1, 0));
  EXPECT_EQ(3, ScaleCoord(2, 2));
}

TEST_F(SurfacesTest, SameEdramPitchAndFormatShareOneSurfaceUntilBothAreReleased) {
  Surface(kA, {});
  Surface(kB, {});
  SurfaceSpec other;
  // The EDRAM base alone differs here, which is enough to give kC a surface of its own.
  other.edram = 40;
  Surface(kC, other);
  HostSurface* a = GetHostSurfaceLocked(kA);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, GetHostSurfaceLocked(kB));
  EXPECT_NE(a, GetHostSurfaceLocked(kC));
  // Counted after both surfaces exist, so the final check sees one texture go, the one kA and kB
  // shared, while kC's stays.
  const int32_t textures = Live(Kind::kTexture);
  // This drops one of two references; the surface must still be found through kB, at the same
  // pointer.
  ReleaseHostSurfaceLocked(kA);
  EXPECT_EQ(a, FindHostSurfaceLocked(kB));
  EXPECT_EQ(a, GetHostSurfaceLocked(kB));
  ReleaseHostSurfaceLocked(kB);
  EXPECT_EQ(nullptr, FindHostSurfaceLocked(kB));
  // Retired through the frame slot, destroyed once its fence passed.
  detail::SubmitAndWaitLocked(State());
  // Draining both slots covers whichever one the texture was retired through.
  for (int i = 0; i < 2; ++i) {
    detail::DrainSlot(State(), 0);
    detail::DrainSlot(State(), 1);
  }
  EXPECT_EQ(textures - 1, Live(Kind::kTexture));
}

TEST_F(SurfacesTest, SurfacesGrowNeverShrinkAndFollowTheTilingExtent) {
  Surface(kA, {});
  HostSurface* s = GetHostSurfaceLocked(kA);
  ASSERT_NE(nullptr, s);
  // Kept by value, because a surface can be re-created inside the same HostSurface object and the
  // pointer alone would not show it.
  const uint64_t first = s->generation;
  SurfaceSpec tall;
  tall.height = 1024;
  Surface(kA, tall);
  s = GetHostSurfaceLocked(kA);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(1024, s->height);
  EXPECT_NE(first, s->generation);
  EXPECT_EQ(1024u, s->texture->getDesc().height);
  const uint64_t second = s->generation;
  // Going back to the shorter description keeps the 1024-line texture: an unchanged generation
  // proves that nothing was re-created.
  Surface(kA, {});
  s = GetHostSurfaceLocked(kA);
  EXPECT_EQ(1024, s->height);
  EXPECT_EQ(second, s->generation);
  // A tiling extent taller than the object: a new surface is made that tall.
  Surface(kB, SurfaceSpec{1280, 720, 100});
  const uint64_t epoch = SurfaceEpochLocked();
  SetTilingExtentLocked(1280, 736);
  EXPECT_EQ(epoch + 1, SurfaceEpochLocked());
  // The first lookup of kB comes after the extent was set, so the texture is made with the larger
  // of 720 and 736 lines.
  HostSurface* t = GetHostSurfaceLocked(kB);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(736, t->height);
  EXPECT_EQ(736u, t->texture->getDesc().height);
}

TEST_F(SurfacesTest, TheScaleTakesEffectAtTheNextLatch) {
  Surface(kA, {});
  HostSurface* s = GetHostSurfaceLocked(kA);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(1280u, s->texture->getDesc().width);
  const uint64_t generation = s->generation;
  norvi_resolution() = "1080p";
  EXPECT_EQ(generation, GetHostSurfaceLocked(kA)->generation);  // not latched yet
  // After the latch the next lookup re-creates the texture under a new generation, at 1280 x 3/2 =
  // 1920 by 720 x 3/2 = 1080.
  LatchResolutionScaleLocked();
  EXPECT_EQ(2u, ResolutionScale());
  HostSurface* scaled = GetHostSurfaceLocked(kA);
  ASSERT_NE(nullptr, scaled);
  EXPECT_NE(generation, scaled->generation);
  EXPECT_EQ(2u, scaled->scale);
  EXPECT_EQ(1920u, scaled->texture->getDesc().width);
  EXPECT_EQ(1080u, scaled->texture->getDesc().height);
  EXPECT_EQ(1280, scaled->width);  // guest pixels
}

TEST_F(SurfacesTest, SampleCountsFormatsAndCreationFailures) {
  // Each case has its own EDRAM base, so no case can pick up a surface made by an earlier one. For
  // a case that is not made, the samples, depth and format columns are not checked.
  const struct {
    const char* what;
    SurfaceSpec spec;
    bool made;
    uint32_t samples;
    bool depth;
    plume::RenderFormat format;
  } cases[] = {
      {"one sample", {1280, 720, 0, 1280, 0}, true, 1, false, plume::RenderFormat::R8G8B8A8_UNORM},
      {"code 3 is one sample", {1280, 720, 10, 1280, 3}, true, 1, false, plume::RenderFormat::R8G8B8A8_UNORM},
      {"four samples", {1280, 720, 20, 1280, 2}, true, 4, false, plume::RenderFormat::R8G8B8A8_UNORM},
      {"two samples are not offered", {1280, 720, 30, 1280, 1}, false, 2, false, plume::RenderFormat::UNKNOWN},
      {"24-bit depth", {1280, 720, 40, 1280, 0, 0, 22}, true, 1, true, plume::RenderFormat::D32_FLOAT_S8_UINT},
      {"24-bit float depth", {1280, 720, 50, 1280, 0, 0, 23}, true, 1, true, plume::RenderFormat::D32_FLOAT_S8_UINT},
  };
  uint32_t a = kA;
  for (const auto& c : cases) {
    // A fresh log for each case, so the counts below cover that case's messages alone.
    RenderLog log;
    Surface(a, c.spec);
    HostSurface* s = GetHostSurfaceLocked(a);
    // The lookup is repeated on purpose: both give null, yet the failure is logged once, not once
    // per lookup.
    if (!c.made) {
      EXPECT_EQ(nullptr, s) << c.what;
      EXPECT_EQ(nullptr, GetHostSurfaceLocked(a)) << c.what;
      EXPECT_EQ(1, log.Count("target creation failed")) << c.what;
    } else {
      ASSERT_NE(nullptr, s) << c.what;
      EXPECT_EQ(c.samples, s->texture->getDesc().multisampling.sampleCount) << c.what;
      EXPECT_EQ(c.depth, s->depth) << c.what;
      EXPECT_EQ(c.format, s->texture->getDesc().format) << c.what;
      EXPECT_EQ(0, log.Count("target creation failed")) << c.what;
    }
    a += 0x100;
  }
  // An injected failure of the device: null, logged, and made at the next lookup.
  RenderLog log;
  // kD + 0x1000 is 0x40021300, the address expected in the log line below.
  Surface(kD + 0x1000, SurfaceSpec{64, 64, 900});
  Fail(Kind::kTexture, 1);
  EXPECT_EQ(nullptr, GetHostSurfaceLocked(kD + 0x1000));
  EXPECT_EQ(1, log.Count("Surface 40021300: 64x64 color target creation failed"));
  EXPECT_NE(nullptr, GetHostSurfaceLocked(kD + 0x1000));
  // Address 0 and a description past 2^32 read nothing.
  EXPECT_EQ(nullptr, GetHostSurfaceLocked(0));
  EXPECT_EQ(nullptr, GetHostSurfaceLocked(0xFFFFFFF0u));
}

TEST_F(SurfacesTest, AliasesShareBasePitchAndScaleInAnotherFormat) {
  Surface(kA, {});
  SurfaceSpec f16;
  // Same base and pitch as kA but another colour format, so kB gets a separate surface that
  // aliases kA's.
  f16.colour_format = 5;
  Surface(kB, f16);
  SurfaceSpec elsewhere;
  elsewhere.edram = 7;
  Surface(kC, elsewhere);
  HostSurface* a = GetHostSurfaceLocked(kA);
  HostSurface* b = GetHostSurfaceLocked(kB);
  // kC must really exist as a surface, or its absence from the alias list would prove nothing.
  ASSERT_NE(nullptr, GetHostSurfaceLocked(kC));
  std::vector<HostSurface*> out;
  ColorAliasesLocked(a, out);
  EXPECT_EQ(std::vector<HostSurface*>{b}, out);
  // The list still holds b from the call before, so this shows that a null source also clears it.
  ColorAliasesLocked(nullptr, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(SurfacesTest, FramebufferMemoAndItsInvalidation) {
  Surface(kA, {});
  Surface(kB, SurfaceSpec{1280, 720, 100});
  Surface(kD, SurfaceSpec{1280, 720, 200, 1280, 0, 0, 22});
  HostSurface* a = GetHostSurfaceLocked(kA);
  HostSurface* b = GetHostSurfaceLocked(kB);
  HostSurface* d = GetHostSurfaceLocked(kD);
  // The order of the colour targets is part of the memo's key: the same two surfaces swapped make
  // another framebuffer.
  HostSurface* ab[2] = {a, b};
  HostSurface* ba[2] = {b, a};
  const uint32_t made = Created(Kind::kFramebuffer);
  plume::RenderFramebuffer* f1 = GetFramebufferLocked(ab, 2, d);
  plume::RenderFramebuffer* f2 = GetFramebufferLocked(ba, 2, nullptr);
  ASSERT_NE(nullptr, f1);
  ASSERT_NE(nullptr, f2);
  // Alternating between them makes nothing new.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f1, GetFramebufferLocked(ab, 2, d));
    EXPECT_EQ(f2, GetFramebufferLocked(ba, 2, nullptr));
  }
  EXPECT_EQ(made + 2, Created(Kind::kFramebuffer));
  EXPECT_EQ((std::vector<const plume::RenderTexture*>{a->texture.get(), b->texture.get()}), plume::null::FramebufferColors(f1));
  EXPECT_EQ(d->texture.get(), plume::null::FramebufferDepth(f1));
  // Growing b re-creates it (a new generation): both its framebuffers go,
  // the epoch moves, and asking again makes a new one.
  const uint64_t epoch = FramebufferEpochLocked();
  Surface(kB, SurfaceSpec{1280, 1024, 100});
  // The object stays the same while its texture is replaced. The epoch rises by 2, one for each
  // framebuffer that used b, and f1 and f2 must not be used from here on.
  ASSERT_EQ(b, GetHostSurfaceLocked(kB));
  EXPECT_EQ(epoch + 2, FramebufferEpochLocked());
  GetFramebufferLocked(ab, 2, d);
  EXPECT_EQ(made + 3, Created(Kind::kFramebuffer));
  // A combination still in the list after another's retirement is found there.
  HostSurface* a_only[1] = {a};
  plume::RenderFramebuffer* fa = GetFramebufferLocked(a_only, 1, nullptr);
  // Releasing the depth surface retires the framebuffer made from a, b and d. The one with a alone
  // survives, so the total stays at 2 + 1 + 1 = 4 creations.
  ReleaseHostSurfaceLocked(kD);
  EXPECT_EQ(fa, GetFramebufferLocked(a_only, 1, nullptr));
  EXPECT_EQ(made + 4, Created(Kind::kFramebuffer));
}

TEST_F(SurfacesTest, AFailedSecondTargetGivesOneAttachmentThatDrawsRefuse) {
  Surface(kA, {});
  Surface(kB, SurfaceSpec{1280, 720, 100, 1280, 1});  // two samples: no texture
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  HostSurface* a = GetHostSurfaceLocked(kA);
  HostSurface* b = FindHostSurfaceLocked(kB);
  EXPECT_EQ(nullptr, GetHostSurfaceLocked(kB));
  // The entry exists although its texture could not be made, so a caller can hold a surface
  // without a texture.
  b = FindHostSurfaceLocked(kB);
  ASSERT_NE(nullptr, b);
  HostSurface* ab[2] = {a, b};
  plume::RenderFramebuffer* fb = GetFramebufferLocked(ab, 2, nullptr);
  ASSERT_NE(nullptr, fb);
  EXPECT_EQ(1u, plume::null::FramebufferColors(fb).size());
  EXPECT_EQ(1u, FramebufferColorCountLocked(fb));
  Targets t;
  t.colour[0] = a;
  t.colour[1] = b;
  t.count = 2;
  t.width = 1280;
  t.height = 720;
  // Two colour targets are asked for but the framebuffer has one attachment, so the default call
  // refuses. Passing false accepts the shortfall and binds the single attachment.
  EXPECT_FALSE(BindTargets(t));
  EXPECT_TRUE(BindTargets(t, false));
  EXPECT_EQ(1u, BoundColorAttachments());
}

TEST_F(SurfacesTest, GatherTargetsStopsAtAGapOrADepthSurface) {
  Surface(kA, {});
  Surface(kB, SurfaceSpec{1280, 720, 100});
  Surface(kD, SurfaceSpec{640, 360, 200, 640, 0, 0, 22});
  Targets t;
  // Words 12616, 12620 and 12624 are consecutive colour slots and 12632 is the depth slot. The
  // zero in the second slot ends the list, so kB in the third is not reached and the count is 1.
  ImageWord(12616, kA);
  ImageWord(12620, 0);
  ImageWord(12624, kB);
  ImageWord(12632, kD);
  ASSERT_TRUE(GatherTargets(image_.data(), t));
  EXPECT_EQ(1u, t.count);
  EXPECT_NE(nullptr, t.depth);
  Targets u;
  ImageWord(12616, kD);  // depth in a colour slot ends the list
  // With no colour target left, the size comes from the depth surface still set at 12632: 640 x
  // 360.
  ASSERT_TRUE(GatherTargets(image_.data(), u));
  EXPECT_EQ(0u, u.count);
  EXPECT_EQ(640u, u.width);
  EXPECT_EQ(360u, u.guest_height);
  Targets none;
  // Clearing the first colour slot is enough to hide kB, which is still in the third; with depth
  // cleared too there is nothing to draw to.
  ImageWord(12616, 0);
  ImageWord(12632, 0);
  EXPECT_FALSE(GatherTargets(image_.data(), none));
  // Equal surfaces with another guest height are other targets.
  Targets x = t, y = t;
  y.guest_height = 700;
  EXPECT_TRUE(SameTargets(t, x));
  EXPECT_FALSE(SameTargets(t, y));
}

}  // namespace
}  // namespace norvi::gpu::testing
