// Vertex element types and the host layout a declaration builds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_vertex_layout.h"
#include "plume/plume_render_interface.h"
#include "vertex_element_fixture.h"

namespace norvi::gpu {
namespace {

namespace ff = fetch_format;

using testing::VertexType;
// The arguments are stream, byte offset, type, usage and usage index.
constexpr auto El = testing::VertexElement;

// The two flags after the format are signed and integer, and the next four numbers say where x, y,
// z and w come from: 0 to 3 pick a component, 4 gives zero and 5 gives one.
TEST(VertexTypes, FetchDeclTypeAndTheSwappedVariant) {
  // Formats without a vertex type, 0 among them, give the ignore marker instead of a guessed type.
  EXPECT_EQ(kIgnoreElementType, FetchDeclType(8, false, false));
  EXPECT_EQ(kIgnoreElementType, FetchDeclType(58, false, false));
  EXPECT_EQ(kIgnoreElementType, FetchDeclType(0, false, false));
  EXPECT_EQ(VertexType(ff::k8_8_8_8, true, false, 0, 1, 2, 3), FetchDeclType(ff::k8_8_8_8, true, false));
  // Components the format lacks are filled in: a three-part format gets w = 1, a two-part one z =
  // 0 and w = 1, and a single float y = z = 0 and w = 1.
  EXPECT_EQ(VertexType(ff::k32_32_32_Float, false, true, 0, 1, 2, 5), FetchDeclType(ff::k32_32_32_Float, false, true));
  EXPECT_EQ(VertexType(ff::k16_16, false, false, 0, 1, 4, 5), FetchDeclType(ff::k16_16, false, false));
  EXPECT_EQ(VertexType(ff::k32_Float, false, false, 0, 4, 4, 5), FetchDeclType(ff::k32_Float, false, false));
  // Bits 6-7 = 01: selectors below 4 trade 0<->1 and 2<->3; 4 and 5 stay.
  const DeclType t = DeclType::Decode(VertexType(ff::k16_16_16_16, false, false, 1, 0, 3, 2, 1));
  EXPECT_EQ(0, std::memcmp((const uint8_t[]){0, 1, 2, 3}, t.swizzle, 4));
  // The selectors 0, 1, 4, 5 become 1, 0, 4, 5, and the value 1 in bits 6-7 is kept in the result.
  // With 2 in those bits the type comes back unchanged.
  EXPECT_EQ(VertexType(ff::k16_16, false, false, 1, 0, 4, 5, 1),
            BoundDeclType(VertexType(ff::k16_16, false, false, 0, 1, 4, 5, 1)));
  EXPECT_EQ(VertexType(ff::k16_16, false, false, 0, 1, 4, 5, 2),
            BoundDeclType(VertexType(ff::k16_16, false, false, 0, 1, 4, 5, 2)));
}

// One guest element type and the host element expected for it. In the table, a row with convert
// set always ends up as four floats, 16 bytes, whatever its guest size, while swap_halves keeps
// the 16-bit format and its size.
struct ElementCase {
  const char* what;
  uint32_t type;
  plume::RenderFormat format;
  uint8_t convert, swap_halves;
  uint32_t host_size;
};

TEST(HostVertexLayout, HostFormatsAndConversions) {
  // A type keeps a compact host format only when that format gives the same components. D3DCOLOR's
  // selectors 2, 1, 0, 3 match B8G8R8A8 as they are, but its signed form has to be converted.
  // Likewise float3 stays at 12 bytes with selectors 0, 1, 2, 5 and grows to 16 when the first two
  // are exchanged.
  const ElementCase cases[] = {
      {"D3DCOLOR", VertexType(ff::k8_8_8_8, false, false, 2, 1, 0, 3), plume::RenderFormat::B8G8R8A8_UNORM, 0, 0, 4},
      {"D3DCOLOR signed", VertexType(ff::k8_8_8_8, true, false, 2, 1, 0, 3), plume::RenderFormat::R32G32B32A32_FLOAT, 1, 0, 16},
      {"UBYTE4N", VertexType(ff::k8_8_8_8, false, false, 0, 1, 2, 3), plume::RenderFormat::R8G8B8A8_UNORM, 0, 0, 4},
      {"16_16 swapped halves", VertexType(ff::k16_16, false, false, 1, 0, 4, 5), plume::RenderFormat::R16G16_UNORM, 0, 1, 4},
      {"16_16 integer", VertexType(ff::k16_16, false, true, 1, 0, 4, 5), plume::RenderFormat::R32G32B32A32_FLOAT, 1, 0, 16},
      {"half4 swapped", VertexType(ff::k16_16_16_16_Float, false, false, 1, 0, 3, 2), plume::RenderFormat::R16G16B16A16_FLOAT, 0, 1,
       8},
      {"float3", VertexType(ff::k32_32_32_Float, false, false, 0, 1, 2, 5), plume::RenderFormat::R32G32B32_FLOAT, 0, 0, 12},
      {"float3 other swizzle", VertexType(ff::k32_32_32_Float, false, false, 1, 0, 2, 5), plume::RenderFormat::R32G32B32A32_FLOAT, 1,
       0, 16},
      {"2_10_10_10", VertexType(ff::k2_10_10_10, true, false, 0, 1, 2, 3), plume::RenderFormat::R32G32B32A32_FLOAT, 1, 0, 16},
  };
  for (const ElementCase& c : cases) {
    // A single element in stream 2, so the stride must equal its host size and the stream mask
    // must be 1 << 2 = 4.
    const GuestVertexElement e = El(2, 0, c.type, 3, 0);  // NORMAL 0 at location 5
    const HostVertexLayout l = BuildHostVertexLayout(&e, 1);
    ASSERT_EQ(1u, l.streams[2].elements.size()) << c.what;
    const HostVertexElement& h = l.streams[2].elements[0];
    EXPECT_EQ(c.format, h.host_format) << c.what;
    EXPECT_EQ(c.convert, h.convert) << c.what;
    EXPECT_EQ(c.swap_halves, h.swap_halves) << c.what;
    EXPECT_EQ(c.host_size, h.host_size) << c.what;
    EXPECT_EQ(c.host_size, l.streams[2].stride) << c.what;
    EXPECT_EQ(5u, h.location) << c.what;
    EXPECT_EQ(4u, l.stream_mask) << c.what;
  }
}

// Feeds one declaration with good and rejected elements together, to show that the rejected ones
// leave no gap, stride or mask bit behind.
TEST(HostVertexLayout, PlacementRules) {
  const uint32_t f3 = VertexType(ff::k32_32_32_Float, false, false, 0, 1, 2, 5);
  const uint32_t f2 = VertexType(ff::k32_32_Float, false, false, 0, 1, 4, 5);
  // Only the first two elements and the last one are placed. The order matters: it decides which
  // of two elements with the same usage wins, and where an element lands in the host stream.
  const std::vector<GuestVertexElement> els = {
      El(0, 12, f2, 5, 0),                                // TEXCOORD0, first in stream 0 though at offset 12
      El(0, 0, f3, 0, 0),                                 // POSITION
      El(1, 0, f2, 5, 0),                                 // TEXCOORD0 again: the first wins
      El(1, 0, f2, 4, 0),                                 // PSIZE: no location
      El(1, 0, f2, 11, 0),                                // FOG
      El(1, 0, f2, 0, 5),                                 // POSITION5
      El(1, 0, f2, 10, 2),                                // COLOR2
      El(16, 0, f2, 3, 0),                                // stream 16
      El(1, 0, kIgnoreElementType, 3, 0),                 // ignored
      El(1, 0, VertexType(9, false, false, 0, 1, 2, 3), 6, 0),  // unhandled format
      El(3, 0, f3, 3, 0),                                 // NORMAL
  };
  const HostVertexLayout l = BuildHostVertexLayout(els.data(), static_cast<uint32_t>(els.size()));
  ASSERT_EQ(2u, l.streams[0].elements.size());
  // Host offsets follow declaration order, not guest offsets: TEXCOORD0 takes bytes 0 to 7 though
  // the guest has it at 12, and POSITION follows at 8, which gives a stride of 8 + 12 = 20.
  EXPECT_EQ(0u, l.streams[0].elements[0].host_offset);
  EXPECT_EQ(12u, l.streams[0].elements[0].guest_offset);
  EXPECT_EQ(8u, l.streams[0].elements[1].host_offset);
  EXPECT_EQ(20u, l.streams[0].stride);
  // All seven elements of stream 1 were turned down, so the stream stays unused and has no bit in
  // the mask.
  EXPECT_TRUE(l.streams[1].elements.empty());
  EXPECT_EQ(0u, l.streams[1].used);
  // Bits 0 and 3, for the streams of the first two elements and of NORMAL.
  EXPECT_EQ(0b1001u, l.stream_mask);
  // Three inputs come from real streams and the other 20 from the zero stream, so locations the
  // declaration leaves out still have an input.
  ASSERT_EQ(23u, l.inputs.size());
  // Stream inputs first (stream order), then the zero stream in row order.
  EXPECT_STREQ("TEXCOORD", l.inputs[0].semanticName);
  // TEXCOORD0 has location 8 although it comes first in the list; the location follows from the
  // usage, not from the position in the declaration.
  EXPECT_EQ(8u, l.inputs[0].location);
  EXPECT_STREQ("POSITION", l.inputs[1].semanticName);
  EXPECT_STREQ("NORMAL", l.inputs[2].semanticName);
  // The slot index is the guest stream number, so NORMAL keeps 3 even though streams 1 and 2 are
  // empty.
  EXPECT_EQ(3u, l.inputs[2].slotIndex);
  for (size_t i = 3; i < l.inputs.size(); ++i) {
    EXPECT_EQ(kZeroStreamSlot, l.inputs[i].slotIndex) << i;
    EXPECT_EQ(plume::RenderFormat::R32G32B32A32_FLOAT, l.inputs[i].format) << i;
  }
  // Location 0 is already taken by the declared POSITION, and POSITION5 did not fill any row.
  EXPECT_EQ(1u, l.inputs[3].location);  // POSITION1, the first row without an input
}

}  // namespace
}  // namespace norvi::gpu
