// The draw translation on both drivers with the title's vs_basic and ps_basic: quads read back against the colours their vertices
// give, a stride-0 stream, a first vertex past a stream's end and an unfed input reading zeros across trimmed upload rings, and
// randomised delta chains under chain-reuse verification.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/draw_capture.h"
#include "gpu/render/textures.h"
#include "log_lines.h"
#include "title_draw_fixture.h"

REX_DECLARE_FLAG_BOOL(quelm_norvi_chain_reuse_verify);

namespace norvi::gpu::testing {
namespace {

class DrawGpuTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d_.Open()); }
  void TearDown() override {
    d_.Close();
    EXPECT_EQ("", GpuEnvironment::Get().ValidationLog());
  }
  // Every texel of [x0, x1) x [y0, y1) is `inside`, every other `outside`.
  static void ExpectRect(const std::vector<uint32_t>& t, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t inside,
                         uint32_t outside) {
    ASSERT_EQ(TitleDraws::kSize * TitleDraws::kSize, t.size());
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < TitleDraws::kSize; ++y) {
      for (uint32_t x = 0; x < TitleDraws::kSize; ++x) {
        const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
        const uint32_t want = in ? inside : outside, got = t[y * TitleDraws::kSize + x];
        if (got != want && wrong++ < 4) ADD_FAILURE() << "texel " << x << ", " << y << ": " << std::hex << got << " not " << want;
      }
    }
    EXPECT_EQ(0u, wrong);
  }
  // With both frame slots idle, rewinds each upload ring as a drained slot
  // does until the trim has dropped every chunk but the first (one more is
  // added for it to drop), then fills that chunk with the words of 1.0.
  static void TrimUploadRings() {
    VideoState& s = State();
    detail::WaitAllSubmitted(s);
    for (UploadRing& ring : s.uploads) {
      ASSERT_TRUE(ring.AddChunk(UploadRing::kChunkBytes));
      for (int i = 0; i < 1000 && ring.ChunkCount() > 1; ++i) ring.Reset();
      ASSERT_EQ(1u, ring.ChunkCount());
      const UploadRing::Allocation all = ring.Allocate(UploadRing::kChunkBytes, 256);
      ASSERT_NE(nullptr, all.host);
      ASSERT_EQ(0u, all.offset);
      const uint32_t one = 0x3F800000u;  // 1.0f: not zero in any input format (all-ones bytes would be a NaN)
      for (uint32_t at = 0; at + 4 <= all.size; at += 4) std::memcpy(all.host + at, &one, 4);
    }
  }
  TitleDraws d_;
};

const float kBlack[4] = {0, 0, 0, 1}, kBlue[4] = {0, 0, 1, 1};
// Texture fetch word 3 with the swizzle (X, Y, Z, W), and with (X, 0, 0, W).
constexpr uint32_t kIdentitySwizzle = 0x688u << 1, kRedSwizzle = (0u | 4u << 3 | 4u << 6 | 3u << 9) << 1;

TEST_F(DrawGpuTest, AQuadIsItsVertexColourTimesTheWhiteTexture) {
  d_.Clear(kBlack);
  d_.Quad(0, 8, 16, 40, 48, 0xFFFF0000u);
  ASSERT_TRUE(d_.Draw(0, 6));
  ExpectRect(d_.Read(), 8, 16, 40, 48, Rgba(255, 0, 0, 255), Rgba(0, 0, 0, 255));
}

// D3DCOLOR words with four distinct bytes, one quad each: the target's
// red, green, blue and alpha are the word's bytes 2, 1, 0 and 3
// (0xAARRGGBB), whatever order the fetch and the host layout take them in.
TEST_F(DrawGpuTest, AD3DColorElementGivesEachChannelItsOwnByte) {
  const uint32_t kWords[4] = {0xFF4080C0u, 0x80C04010u, 0x01FE7F80u, 0x7F0102FEu};
  d_.Clear(kBlack);
  for (uint32_t q = 0; q < 4; ++q) {
    const float x = 32.0f * (q % 2), y = 32.0f * (q / 2);
    d_.Quad(6 * q, x, y, x + 32, y + 32, kWords[q]);
    ASSERT_TRUE(d_.Draw(6 * q, 6)) << q;
  }
  const std::vector<uint32_t> t = d_.Read();
  ASSERT_EQ(TitleDraws::kSize * TitleDraws::kSize, t.size());
  for (uint32_t q = 0; q < 4; ++q) {
    const uint32_t argb = kWords[q];
    const uint8_t want[4] = {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
                             static_cast<uint8_t>(argb >> 24)};
    const uint32_t got = t[(32 * (q / 2) + 16) * TitleDraws::kSize + 32 * (q % 2) + 16];
    for (int c = 0; c < 4; ++c) EXPECT_EQ(want[c], (got >> (8 * c)) & 0xFF) << "quad " << q << " channel " << "RGBA"[c];
  }
}

TEST_F(DrawGpuTest, AStrideZeroStreamGivesEveryVertexItsOneColour) {
  d_.Declare(true, 0);
  // Stream 1: one colour (green), stride 0; stream 0 holds red that the
  // declaration does not read.
  d_.Stream(1, TitleDraws::kColours, 4, 0);
  d_.Colour(0, 0xFF00FF00u);
  d_.Colour(1, 0xFFFF0000u);
  d_.Clear(kBlack);
  d_.Quad(0, 0, 0, 32, 64, 0xFFFF0000u);
  ASSERT_TRUE(d_.Draw(0, 6));
  ExpectRect(d_.Read(), 0, 0, 32, 64, Rgba(0, 255, 0, 255), Rgba(0, 0, 0, 255));
}

TEST_F(DrawGpuTest, AFirstVertexPastTheStreamsEndAndAnUnfedInputReadZeros) {
  // Stream 1 holds two white colours of 4 bytes; the draw starts at
  // vertex 6, past them: the colour reads zeros.
  d_.Declare(true, 4);
  d_.Stream(1, TitleDraws::kColours, 8, 4);
  d_.Colour(0, 0xFFFFFFFFu);
  d_.Colour(1, 0xFFFFFFFFu);
  d_.Clear(kBlue);
  d_.Quad(6, 16, 16, 48, 48, 0xFFFFFFFFu);
  ASSERT_TRUE(d_.Draw(6, 6));
  ExpectRect(d_.Read(), 16, 16, 48, 48, 0, Rgba(0, 0, 255, 255));
  // No colour in the declaration: the zero stream feeds it, over frames
  // whose uploads are given back and trimmed in between, with every byte
  // the rings then hold written non-zero: a zero stream kept in a ring
  // would read them or a freed chunk.
  d_.Declare(false, 0, false);
  for (int frame = 0; frame < 3; ++frame) {
    d_.Clear(kBlue);
    d_.Quad(0, 0, 0, 64, 32, 0xFFFFFFFFu);
    ASSERT_TRUE(d_.Draw(0, 6));
    ExpectRect(d_.Read(), 0, 0, 64, 32, 0, Rgba(0, 0, 255, 255));
    TrimUploadRings();
  }
}

// Chains of draws where each changes a random piece of state (the tint,
// the write mask, the blend, the viewport, the stream data, the texture's
// swizzle, nothing): under verification the reused targets, texture words,
// viewport, key and pipeline always equal the ones made again, and the
// picture is what the last state gives. Each chain is a frame of its own,
// so that the textures the swizzle changes make give their slots back.
TEST_F(DrawGpuTest, RandomisedDeltaChainsReuseOnlyWhatIsUnchanged) {
  quelm_norvi_chain_reuse_verify() = true;
  LogLines log(rex::LogGpu(), 4096);
  std::mt19937 rng(7);
  std::vector<uint8_t> previous;
  float tint = 1.0f;
  uint32_t colour = 0xFFFF0000u;
  for (int chain = 0; chain < 8; ++chain) {
    if (chain != 0) {
      detail::SubmitAndAdvance(State(), nullptr, nullptr);
      AdvanceTextureFrameLocked();
    }
    d_.BaseImage();
    d_.Clear(kBlack);
    previous.clear();
    for (int draw = 0; draw < 24; ++draw) {
      switch (rng() % 7) {
        case 0:
          tint = (rng() % 2) ? 1.0f : 0.0f;
          for (uint32_t i = 0; i < 3; ++i) d_.Float(6016 + 4 * i, tint);
          break;
        case 1: d_.Word(10460, (rng() % 2) ? 0xF : 0x7); break;
        case 2: d_.Word(10552, (rng() % 2) ? 0x00010001u : 0x01010101u); break;
        case 3: d_.Float(10508, 32.0f + static_cast<float>(rng() % 3)); break;
        case 4: colour = (rng() % 2) ? 0xFFFF0000u : 0xFF00FF00u; break;
        case 5: d_.Word(1152 + 12, (rng() % 2) ? kIdentitySwizzle : kRedSwizzle); break;
        default: break;
      }
      d_.Quad(0, 0, 0, 64, 64, colour);
      // The hint as the capture gives it: the chunks that differ from the
      // previous draw's image, all of them for a chain's first draw.
      ChainHint hint;
      hint.sequence = NextChainSeq();
      for (uint32_t c = 0; c < kChunkCount; ++c) {
        const bool changed = previous.empty() || std::memcmp(previous.data() + ChunkOffset(c), d_.image_.data() + ChunkOffset(c), ChunkSize(c)) != 0;
        if (changed) hint.chunks[c >> 6] |= 1ull << (c & 63);
      }
      g_chain_hint = hint;
      ASSERT_TRUE(d_.Draw(0, 6)) << chain << " " << draw;
      g_chain_hint = ChainHint{};
      previous = d_.image_;
    }
  }
  EXPECT_EQ(0, log.Count("quelm_norvi_chain_reuse_verify:"));
  // The last state: one / zero blending, every channel written again, and a
  // swizzle no chain used, (X, Y, Z, 1), so that the texture it makes is
  // written into the table after the last chain's frame bound it.
  d_.Word(10552, 0x00010001u);
  d_.Word(1152 + 12, (0u | 1u << 3 | 2u << 6 | 5u << 9) << 1);
  d_.Word(10460, 0xF);
  for (uint32_t i = 0; i < 3; ++i) d_.Float(6016 + 4 * i, 1.0f);
  d_.Float(10508, 32.0f);
  d_.Clear(kBlack);
  d_.Quad(0, 0, 0, 32, 32, 0xFF00FF00u);
  g_chain_hint = ChainHint{NextChainSeq(), {~0ull, ~0ull}};
  ASSERT_TRUE(d_.Draw(0, 6));
  g_chain_hint = ChainHint{};
  ExpectRect(d_.Read(), 0, 0, 32, 32, Rgba(0, 255, 0, 255), Rgba(0, 0, 0, 255));
  EXPECT_EQ(0, log.Count("quelm_norvi_chain_reuse_verify:"));
  EXPECT_EQ(0, log.Count("Bindless texture table full"));
}

// The white texture's swizzle changed before each of 20 draws of one
// frame: each change makes a texture of its own (the swizzle is part of
// what a host texture stands for), written into the bindless table while
// the frame's list has the table bound. Each draw, in a cell of its own,
// shows the white texels through its own swizzle: 0 and 1 selectors give
// 0 and 255, the four channels 255.
TEST_F(DrawGpuTest, ASwizzleChangedBeforeEachDrawOfAFrameSamplesItsOwnView) {
  constexpr uint32_t kDraws = 20;
  // Slots of a frame's textures come back only after the frame.
  ASSERT_LE(kDraws, State().texture_table_size - 3 - Video::TextureSlotsInUseLocked());
  LogLines log(rex::LogGpu(), 4096);
  // Selectors x, y, z, w: 0-3 the texel's channels, 4 zero, 5 one.
  const uint32_t kSwizzles[][4] = {{0, 1, 2, 3}, {0, 4, 4, 3}, {4, 1, 4, 5}, {4, 4, 2, 3}, {3, 2, 1, 0}, {5, 4, 5, 3}};
  d_.Stream(0, TitleDraws::kVertices, 24 * 6 * kDraws, 24);
  d_.Clear(kBlack);
  for (uint32_t c = 0; c < kDraws; ++c) {
    const uint32_t* sel = kSwizzles[c % 6];
    d_.Word(1152 + 12, (sel[0] | sel[1] << 3 | sel[2] << 6 | sel[3] << 9) << 1);
    const float x = 8.0f * (c % 8), y = 8.0f * (c / 8);
    d_.Quad(6 * c, x, y, x + 8, y + 8, 0xFFFFFFFFu);
    ASSERT_TRUE(d_.Draw(6 * c, 6)) << c;
  }
  const std::vector<uint32_t> t = d_.Read();
  ASSERT_EQ(TitleDraws::kSize * TitleDraws::kSize, t.size());
  for (uint32_t c = 0; c < kDraws; ++c) {
    uint8_t want[4];
    for (int i = 0; i < 4; ++i) want[i] = kSwizzles[c % 6][i] == 4 ? 0 : 255;
    const uint32_t x0 = 8 * (c % 8), y0 = 8 * (c / 8);
    for (uint32_t y = y0; y < y0 + 8; ++y) {
      for (uint32_t x = x0; x < x0 + 8; ++x) {
        ASSERT_EQ(Rgba(want[0], want[1], want[2], want[3]), t[y * TitleDraws::kSize + x]) << "draw " << c << " texel " << x << ", " << y;
      }
    }
  }
  EXPECT_EQ(0, log.Count("Bindless texture table full"));
}

}  // namespace
}  // namespace norvi::gpu::testing
