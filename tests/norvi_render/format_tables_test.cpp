// Guest-to-host format and state tables, and plume's stored numbers, each
// against a table written from the guest and plume numbering.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/render/draw_translation.h"
#include "gpu/render/format_tables.h"
#include "gpu/render/graphics_options.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/texel_conversion.h"
#include "plume/plume_render_interface.h"
#include "rex/cvar.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

using plume::RenderFormat;

// Plain number of a host format, so the tables below can be written in numbers and a failed check
// prints a number instead of an enum value it cannot name.
uint32_t N(RenderFormat f) { return static_cast<uint32_t>(f); }

// Pipeline keys and the list file store these numbers.
TEST(PlumeNumbers, RenderFormatsStatesAndTopologies) {
  // The numbers have gaps because only formats used by the tables are pinned. A failure here after
  // a plume update means its enum was renumbered: a number stored earlier would then name another
  // format, so changing the expected value alone is not enough.
  const std::pair<RenderFormat, uint32_t> formats[] = {
      {RenderFormat::UNKNOWN, 0},           {RenderFormat::R32G32B32A32_FLOAT, 2},  {RenderFormat::R32G32B32_FLOAT, 6},
      {RenderFormat::R16G16B16A16_FLOAT, 10}, {RenderFormat::R16G16B16A16_UNORM, 11}, {RenderFormat::R16G16B16A16_SNORM, 13},
      {RenderFormat::R32G32_FLOAT, 16},     {RenderFormat::R8G8B8A8_UNORM, 20},     {RenderFormat::R8G8B8A8_SNORM, 22},
      {RenderFormat::B8G8R8A8_UNORM, 24},   {RenderFormat::R16G16_FLOAT, 26},       {RenderFormat::R16G16_UNORM, 27},
      {RenderFormat::R16G16_SNORM, 29},     {RenderFormat::D32_FLOAT_S8_UINT, 33},  {RenderFormat::R32_FLOAT, 34},
      {RenderFormat::R32_UINT, 35},         {RenderFormat::R8G8_UNORM, 38},         {RenderFormat::R8G8_SNORM, 40},
      {RenderFormat::R16_FLOAT, 43},        {RenderFormat::R16_UNORM, 45},          {RenderFormat::R16_UINT, 46},
      {RenderFormat::R16_SNORM, 47},        {RenderFormat::R8_UNORM, 50},           {RenderFormat::R8_SNORM, 52},
      {RenderFormat::BC1_UNORM, 55},        {RenderFormat::BC2_UNORM, 58},          {RenderFormat::BC3_UNORM, 61},
      {RenderFormat::BC4_UNORM, 64},        {RenderFormat::BC5_UNORM, 67},          {RenderFormat::D24_UNORM_S8_UINT, 76},
  };
  for (const auto& [f, n] : formats) {
    EXPECT_EQ(n, N(f));
    // The two formats no table lists collide with none of them.
    EXPECT_NE(N(RenderFormat::D32_FLOAT), n);
    EXPECT_NE(N(RenderFormat::R8_UINT), n);
  }
  // The loop compares these two with the listed formats only, so they still have to be told apart
  // from each other.
  EXPECT_NE(N(RenderFormat::D32_FLOAT), N(RenderFormat::R8_UINT));
  using T = plume::RenderPrimitiveTopology;
  // The first five topologies are pinned exactly. The patch list only has to lie above them, so
  // its own number may move without failing here.
  EXPECT_EQ(1u, uint32_t(T::POINT_LIST));
  EXPECT_EQ(2u, uint32_t(T::LINE_LIST));
  EXPECT_EQ(3u, uint32_t(T::LINE_STRIP));
  EXPECT_EQ(4u, uint32_t(T::TRIANGLE_LIST));
  EXPECT_EQ(5u, uint32_t(T::TRIANGLE_STRIP));
  EXPECT_GT(uint32_t(T::PATCH_LIST), 5u);
}

TEST(PlumeNumbers, FormatSizes) {
  // Bytes per texel for the plain formats. Depth with stencil counts as 8, not the 5 bytes its 32
  // and 8 bits add up to.
  const std::pair<RenderFormat, uint32_t> sizes[] = {
      {RenderFormat::UNKNOWN, 0},          {RenderFormat::R8_UNORM, 1},          {RenderFormat::R8G8_SNORM, 2},
      {RenderFormat::R16_UINT, 2},         {RenderFormat::R8G8B8A8_UNORM, 4},    {RenderFormat::R16G16_FLOAT, 4},
      {RenderFormat::R32_UINT, 4},         {RenderFormat::R16G16B16A16_SNORM, 8}, {RenderFormat::R32G32_FLOAT, 8},
      {RenderFormat::R32G32B32_FLOAT, 12}, {RenderFormat::R32G32B32A32_FLOAT, 16}, {RenderFormat::D32_FLOAT_S8_UINT, 8},
      // Per 4 x 4 block.
      {RenderFormat::BC1_UNORM, 8},        {RenderFormat::BC4_UNORM, 8},         {RenderFormat::BC2_UNORM, 16},
      {RenderFormat::BC3_UNORM, 16},       {RenderFormat::BC5_UNORM, 16},
  };
  for (const auto& [f, bytes] : sizes) EXPECT_EQ(bytes, plume::RenderFormatSize(f)) << N(f);
}

TEST(FormatTables, ColorAndDepthTargets) {
  // Pairs of guest number and host number. Several guest formats share a host format: 3 and 7 both
  // give 10, R16G16B16A16_FLOAT. The last two inputs, 16 and 0xFFFFFFFF, do not fit the four-bit
  // guest field, and must give 20, R8G8B8A8_UNORM, instead of reading past a table.
  const std::pair<uint32_t, uint32_t> colour[] = {{0, 20}, {1, 20}, {2, 11}, {3, 10}, {4, 29},  {5, 13},
                                                  {6, 26}, {7, 10}, {8, 20}, {13, 20}, {14, 34}, {15, 16},
                                                  {16, 20}, {0xFFFFFFFF, 20}};
  for (const auto& [guest, host] : colour) EXPECT_EQ(host, N(ColorTargetFormat(guest))) << guest;
  // The answer is the same with no argument, with 22 and with a further bit set beside 22.
  EXPECT_EQ(33u, N(DepthTargetFormat()));
  EXPECT_EQ(33u, N(DepthTargetFormat(22)));  // the Vulkan backend has no 24-bit depth target
  EXPECT_EQ(33u, N(DepthTargetFormat(0x40 | 22)));
}

TEST(FormatTables, BlendCompareAndStencil) {
  // The index is the guest factor and the value the host's. The mapping is not one to one: guest
  // 1, 2, 3 and 17 all give 2, and 14 and 15 repeat the results of 12 and 13.
  const uint32_t factors[18] = {1, 2, 2, 2, 3, 4, 5, 6, 9, 10, 7, 8, 12, 13, 12, 13, 11, 2};
  for (uint32_t g = 0; g < 18; ++g) EXPECT_EQ(factors[g], uint32_t(ConvertBlendFactor(g))) << g;
  // A factor far outside the table gives the same result as guest factor 1.
  EXPECT_EQ(2u, uint32_t(ConvertBlendFactor(1000)));
  // The order differs between the two sides: guest 2, 3, 4 become 4, 5, 3. Guest 5 gives the same
  // operation as guest 0.
  const uint32_t ops[6] = {1, 2, 4, 5, 3, 1};
  for (uint32_t g = 0; g < 6; ++g) EXPECT_EQ(ops[g], uint32_t(ConvertBlendOp(g))) << g;
  // Running to 15 shows that only the low three bits count: 9 gives (9 & 7) + 1 = 2, the same as
  // 1. The host numbers start at 1, hence the added one.
  for (uint32_t g = 0; g < 16; ++g) {
    EXPECT_EQ((g & 7) + 1, uint32_t(ConvertCompareFunction(g))) << g;
    EXPECT_EQ((g & 7) + 1, uint32_t(ConvertStencilOp(g))) << g;
  }
  // The loop checks numbers only. These named values tie them to their meaning, so a reordered
  // plume enum fails here even though the arithmetic still holds.
  EXPECT_EQ(plume::RenderComparisonFunction::ALWAYS, ConvertCompareFunction(15));
  EXPECT_EQ(plume::RenderComparisonFunction::LESS_EQUAL, ConvertCompareFunction(3));
  EXPECT_EQ(plume::RenderStencilOp::DECREMENT_AND_WRAP, ConvertStencilOp(7));
  EXPECT_EQ(plume::RenderStencilOp::REPLACE, ConvertStencilOp(2));
}

TEST(FormatTables, TextureFormats) {
  // One expected answer. The formats are plume numbers, and the byte counts are for one block,
  // which is a single texel where block is 1.
  struct Row {
    uint32_t guest;
    uint32_t unsigned_format, signed_format;
    uint8_t conversion;
    uint32_t block, guest_bytes, host_bytes;
    uint8_t compressed, decoded;
  };
  // Guest and host sizes differ where texels are widened or decoded. Format 3 goes from 2 bytes to
  // 4. Format 60 holds a 4 x 4 block in 8 bytes and is decoded to 16 texels of R8G8, 16 x 2 = 32
  // bytes, so it is marked decoded and not compressed.
  const Row rows[] = {
      {2, 50, 52, 1, 1, 1, 1, 0, 0},    {8, 50, 52, 1, 1, 1, 1, 0, 0},    {9, 50, 52, 1, 1, 1, 1, 0, 0},
      {3, 20, 20, 3, 1, 2, 4, 0, 0},    {4, 20, 20, 2, 1, 2, 4, 0, 0},    {6, 20, 22, 1, 1, 4, 4, 0, 0},
      {14, 20, 22, 1, 1, 4, 4, 0, 0},   {50, 20, 22, 1, 1, 4, 4, 0, 0},   {7, 11, 11, 5, 1, 4, 8, 0, 0},
      {54, 11, 11, 5, 1, 4, 8, 0, 0},   {10, 38, 40, 1, 1, 2, 2, 0, 0},   {15, 20, 20, 4, 1, 2, 4, 0, 0},
      {16, 11, 11, 7, 1, 4, 8, 0, 0},   {55, 11, 11, 7, 1, 4, 8, 0, 0},   {17, 11, 11, 6, 1, 4, 8, 0, 0},
      {56, 11, 11, 6, 1, 4, 8, 0, 0},   {18, 55, 55, 1, 4, 8, 8, 1, 0},   {51, 55, 55, 1, 4, 8, 8, 1, 0},
      {19, 58, 58, 1, 4, 16, 16, 1, 0}, {52, 58, 58, 1, 4, 16, 16, 1, 0}, {20, 61, 61, 1, 4, 16, 16, 1, 0},
      {53, 61, 61, 1, 4, 16, 16, 1, 0}, {22, 34, 34, 8, 1, 4, 4, 0, 0},
      // 24_8_FLOAT: its own conversion (the inverse of the resolve's float
      // encoding), not the unorm read of 24_8.
      {23, 34, 34, kTexelDepth24Float, 1, 4, 4, 0, 0},
      {24, 45, 47, 1, 1, 2, 2, 0, 0},   {27, 45, 47, 1, 1, 2, 2, 0, 0},   {25, 27, 29, 1, 1, 4, 4, 0, 0},
      {28, 27, 29, 1, 1, 4, 4, 0, 0},   {26, 11, 13, 1, 1, 8, 8, 0, 0},   {29, 11, 13, 1, 1, 8, 8, 0, 0},
      {30, 43, 43, 1, 1, 2, 2, 0, 0},   {31, 26, 26, 1, 1, 4, 4, 0, 0},   {32, 10, 10, 1, 1, 8, 8, 0, 0},
      {36, 34, 34, 1, 1, 4, 4, 0, 0},   {37, 16, 16, 1, 1, 8, 8, 0, 0},   {38, 2, 2, 1, 1, 16, 16, 0, 0},
      {49, 67, 67, 1, 4, 16, 16, 1, 0}, {59, 64, 64, 1, 4, 8, 8, 1, 0},   {60, 38, 38, 9, 4, 8, 32, 0, 1},
  };
  bool listed[64] = {};
  for (const Row& r : rows) {
    listed[r.guest] = true;
    for (bool s : {false, true}) {
      // Signedness may change the host format and nothing else, so the other fields are compared
      // with the same row value on both passes.
      const TextureFormatInfo i = GetTextureFormatInfo(r.guest, s);
      EXPECT_EQ(s ? r.signed_format : r.unsigned_format, i.format) << r.guest << " signed " << s;
      EXPECT_EQ(r.conversion, i.conversion) << r.guest;
      EXPECT_EQ(r.block, i.block) << r.guest;
      EXPECT_EQ(r.guest_bytes, i.guest_bytes) << r.guest;
      EXPECT_EQ(r.host_bytes, i.host_bytes) << r.guest;
      EXPECT_EQ(r.compressed, i.compressed) << r.guest;
      EXPECT_EQ(r.decoded, i.block_decoded) << r.guest;
    }
  }
  // Every number below 64 without a row must come back as unknown: all fields zero except block,
  // which stays 1. A format newly added to the table fails here until it gets a row.
  for (uint32_t g = 0; g < 64; ++g) {
    if (listed[g]) continue;
    const TextureFormatInfo i = GetTextureFormatInfo(g, true);
    EXPECT_EQ(0u, i.format) << g;
    EXPECT_EQ(0, i.conversion) << g;
    EXPECT_EQ(1u, i.block) << g;
    EXPECT_EQ(0u, i.guest_bytes + i.host_bytes + i.compressed + i.block_decoded) << g;
  }
  // 24 has a separate signed host format, while 30 is a float format and keeps 43 either way.
  EXPECT_EQ(47u, GetTextureFormatInfo(24, true).format);
  EXPECT_EQ(43u, GetTextureFormatInfo(30, true).format);
}

// ------------------------------------------------------------ options

TEST(GraphicsOptions, AnisotropyChangesOnlyAtTheLatch) {
  // The option's registration is checked first, since its default and its allowed texts are what
  // the rest of the test relies on.
  const auto& registry = rex::cvar::GetRegistry();
  const auto it = registry.find("norvi_anisotropic_filtering");
  ASSERT_NE(registry.end(), it);
  EXPECT_EQ("Game", it->second.default_value);
  EXPECT_EQ("Morvex/Norvi", it->second.category);
  EXPECT_EQ((std::vector<std::string>{"Game", "2x", "4x", "8x", "16x"}), it->second.allowed_values);

  // "Game" latches as 0 but is reported as a minimum of 1. This expects the option to be at its
  // default, which is why both tests that change it end by setting "Game" and latching.
  EXPECT_EQ(1u, MinAnisotropy());
  EXPECT_EQ(0, LatchGraphicsOptionsLocked());
  EXPECT_EQ(1u, MinAnisotropy());
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "8x"));
  // The registry holds the new text at once, while MinAnisotropy keeps answering from the last
  // latch.
  EXPECT_EQ("8x", rex::cvar::Query("norvi_anisotropic_filtering").value_or(""));
  EXPECT_EQ(1u, MinAnisotropy());  // not before the latch
  EXPECT_EQ(8, LatchGraphicsOptionsLocked());
  EXPECT_EQ(8u, MinAnisotropy());
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "16x"));
  EXPECT_EQ(16, LatchGraphicsOptionsLocked());
  EXPECT_EQ(16u, MinAnisotropy());
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "2x"));
  EXPECT_EQ(2, LatchGraphicsOptionsLocked());
  EXPECT_EQ(2u, MinAnisotropy());
  // Other texts are refused and the value stays.
  EXPECT_EQ(rex::cvar::SetResult::kRejected, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "32x"));
  // The latch still reads "2x", so the refused text left nothing behind.
  EXPECT_EQ(2, LatchGraphicsOptionsLocked());
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "Game"));
  EXPECT_EQ(2u, MinAnisotropy());
  EXPECT_EQ(0, LatchGraphicsOptionsLocked());
  EXPECT_EQ(1u, MinAnisotropy());
}

// LatchGraphicsOptionsLocked is not called here: the resolution scale latch has to pick up the
// anisotropy by itself, both when it is raised to 4 and when it returns to 1.
TEST(GraphicsOptions, TheRenderScaleLatchTakesThem) {
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "4x"));
  LatchResolutionScaleLocked();
  EXPECT_EQ(4u, MinAnisotropy());
  ASSERT_EQ(rex::cvar::SetResult::kOk, rex::cvar::SetFlagByName("norvi_anisotropic_filtering", "Game"));
  EXPECT_EQ(4u, MinAnisotropy());
  LatchResolutionScaleLocked();
  EXPECT_EQ(1u, MinAnisotropy());
}

TEST(GraphicsOptions, SurfaceAnswers) {
  EXPECT_EQ(1280u, GuestScreenWidth());
  uint8_t description[8] = {};
  // With an all-zero description the scale passed in comes back unchanged, 0 included.
  for (uint32_t scale : {0u, 1u, 4u}) EXPECT_EQ(scale, SurfaceRenderScale(description, scale));
  // Bits 16-19 of the second word: the guest colour format.
  morvex::util::StoreBE32(description + 4, 6u << 16 | 0xFFF0FFFFu);
  // The word is 0xFFF6FFFF: every bit outside the field is set, so a missing mask or a wrong shift
  // would not yield format 6.
  EXPECT_EQ(RenderFormat::R16G16_FLOAT, SurfaceColorFormat(description));
  morvex::util::StoreBE32(description + 4, 11u << 16);
  // 11 has no row in the colour target test above, and it falls back to R8G8B8A8_UNORM as well.
  EXPECT_EQ(RenderFormat::R8G8B8A8_UNORM, SurfaceColorFormat(description));
  morvex::util::StoreBE32(description + 4, 14u << 16);
  EXPECT_EQ(RenderFormat::R32_FLOAT, SurfaceColorFormat(description));
}

}  // namespace
}  // namespace norvi::gpu
