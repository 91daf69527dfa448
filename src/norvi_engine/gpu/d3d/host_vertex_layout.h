// Vertex element types and the host vertex layout built from a guest vertex
// declaration: the layout the declaration records keep and hash; the draw
// path's vertex conversion and pipelines read it later.
//
// Host formats are plume render formats; their numbers enter the
// declaration's layout hash.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plume/plume_render_interface.h"
#include "util/byte_order.h"

namespace norvi::gpu {

// Guest vertex element, 12 bytes in guest memory, every field big-endian:
//   0 u16 stream (0..15; larger values are ignored)
//   2 u16 byte offset in the stream's vertex
//   4 u32 type word (0xFFFFFFFF: ignore / end marker)
//   8 u8 method, 9 u8 usage, 10 u8 usage index, 11 u8 reserved
struct GuestVertexElement {
  uint8_t bytes[12];

  uint16_t Stream() const { return morvex::util::LoadBE16(bytes); }
  uint16_t Offset() const { return morvex::util::LoadBE16(bytes + 2); }
  uint32_t Type() const { return morvex::util::LoadBE32(bytes + 4); }
  uint8_t Method() const { return bytes[8]; }
  uint8_t Usage() const { return bytes[9]; }
  uint8_t UsageIndex() const { return bytes[10]; }
};
static_assert(sizeof(GuestVertexElement) == 12);

constexpr uint32_t kIgnoreElementType = 0xFFFFFFFFu;
// Vertex buffer slot, beyond the 16 guest streams, bound to zeros.
constexpr uint32_t kZeroStreamSlot = 16;

// Xenos vertex fetch formats the layout handles.
namespace fetch_format {
constexpr uint32_t k8_8_8_8 = 6, k2_10_10_10 = 7, k10_11_11 = 16, k11_11_10 = 17, k16_16 = 25, k16_16_16_16 = 26,
                   k16_16_Float = 31, k16_16_16_16_Float = 32, k32 = 33, k32_32 = 34, k32_32_32_32 = 35, k32_Float = 36,
                   k32_32_Float = 37, k32_32_32_32_Float = 38, k32_32_32_Float = 57;
}  // namespace fetch_format

// Decoded type word: bits 0-5 format, 8 signed, 9 integer, 10-21 the x, y,
// z, w swizzle selectors (0..3 components, 4 zero, 5 one, 6/7 zero).
struct DeclType {
  uint32_t format = 0;
  uint8_t is_signed = 0;
  uint8_t integer = 0;
  uint8_t swizzle[4] = {0, 1, 2, 3};

  static DeclType Decode(uint32_t type_word);
};

// Canonical form of a swapped-swizzle word (bits 6-7 = 01): the lowest bit
// of every selector below 4 flips; other words pass unchanged.
uint32_t BoundDeclType(uint32_t type_word);
// The type word of a shader's vertex fetch of `format` (identity swizzle),
// or 0xFFFFFFFF for a format the layout does not handle.
uint32_t FetchDeclType(uint32_t format, bool is_signed, bool integer);
// Semantic name of a declaration usage ("TEXCOORD" past 13).
const char* UsageSemantic(uint32_t usage);

struct HostVertexElement {
  uint32_t guest_offset = 0;
  uint32_t host_offset = 0;
  uint32_t host_size = 0;
  plume::RenderFormat host_format = plume::RenderFormat::UNKNOWN;
  uint8_t convert = 0;      // 1: expanded to four floats; 0: copied with an endian swap
  uint8_t swap_halves = 0;  // 1: 16-bit halves of each word exchanged while copying
  DeclType type;
  uint32_t components = 0;
  uint8_t usage = 0;
  uint8_t usage_index = 0;
  uint32_t location = 0;  // vertex shader input location 0..22
};

struct HostVertexStream {
  uint8_t used = 0;
  uint32_t stride = 0;  // host bytes per vertex
  std::vector<HostVertexElement> elements;
};

struct HostVertexLayout {
  HostVertexStream streams[16];
  uint32_t stream_mask = 0;
  // Stream inputs (slot = guest stream), then the zero stream's
  // (slot kZeroStreamSlot); names point at static strings.
  std::vector<plume::RenderInputElement> inputs;
};

// Builds the host layout of `count` guest elements. Elements that cannot be
// placed are skipped (an unhandled format with a warning); the result is
// always a valid layout whose 23 locations are all fed.
HostVertexLayout BuildHostVertexLayout(const GuestVertexElement* elements, uint32_t count);

}  // namespace norvi::gpu
