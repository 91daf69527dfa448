/*
 * Turns a guest vertex declaration into a host input layout and a recipe for repacking the
 * vertices. BuildHostVertexLayout gives each usable element a fixed shader location, decodes its
 * type word, and decides whether its data can be copied or must be converted to four floats.
 * Elements are grouped by stream first, because host offsets and strides are known only once a
 * stream's list is complete. Locations that no element claimed are then pointed at a shared zero
 * stream, so the inputs cover the full set the shaders declare. FetchDeclType works the other way,
 * building a type word from a fetch format.
 */
#include "host_vertex_layout.h"

#include <rex/logging.h>

#include <iterator>

namespace norvi::gpu {

namespace {

// Indexed by usage number, so the order matters; the assertion below checks only the count.
constexpr const char* kUsageSemantics[] = {
    "POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE", "TEXCOORD", "TANGENT",
    "BINORMAL", "TESSFACTOR",  "POSITIONT",    "COLOR",  "FOG",   "DEPTH",    "SAMPLE",
};
static_assert(std::size(kUsageSemantics) == 14);

namespace usage {
constexpr uint8_t kPosition = 0, kBlendWeight = 1, kBlendIndices = 2, kNormal = 3, kTexcoord = 5, kTangent = 6,
                  kBinormal = 7, kColor = 10;
}

// Rows number their locations 0 to 22 without gaps. BuildHostVertexLayout indexes a 23-entry array
// by location, so adding a row means enlarging that array as well as the assertion.
struct LocationRow {
  uint8_t usage;
  uint8_t usage_index;
  uint32_t location;
};
// The input locations the translated vertex shaders declare.
constexpr LocationRow kRows[] = {
    {usage::kPosition, 0, 0},  {usage::kPosition, 1, 1},  {usage::kPosition, 2, 2},     {usage::kPosition, 3, 3},
    {usage::kPosition, 4, 4},  {usage::kNormal, 0, 5},    {usage::kTangent, 0, 6},      {usage::kBinormal, 0, 7},
    {usage::kTexcoord, 0, 8},  {usage::kTexcoord, 1, 9},  {usage::kTexcoord, 2, 10},    {usage::kTexcoord, 3, 11},
    {usage::kColor, 0, 12},    {usage::kColor, 1, 13},    {usage::kBlendWeight, 0, 14}, {usage::kBlendIndices, 0, 15},
    {usage::kTexcoord, 4, 16}, {usage::kTexcoord, 5, 17}, {usage::kTexcoord, 6, 18},    {usage::kTexcoord, 7, 19},
    {usage::kTexcoord, 8, 20}, {usage::kTexcoord, 9, 21}, {usage::kTexcoord, 10, 22},
};
static_assert(std::size(kRows) == 23);

struct FormatInfo {
  uint32_t bytes = 0;  // guest bytes per element; 0: not handled
  uint32_t components = 0;
};

// Packed formats count components, not bytes: k10_11_11 is 4 bytes with 3 components. Zero bytes
// in the default result is what callers test to reject a format.
FormatInfo Info(uint32_t format) {
  namespace f = fetch_format;
  switch (format) {
    case f::k8_8_8_8:
    case f::k2_10_10_10:
      return {4, 4};
    case f::k10_11_11:
    case f::k11_11_10:
      return {4, 3};
    case f::k16_16:
    case f::k16_16_Float:
      return {4, 2};
    case f::k16_16_16_16:
    case f::k16_16_16_16_Float:
      return {8, 4};
    case f::k32:
    case f::k32_Float:
      return {4, 1};
    case f::k32_32:
    case f::k32_32_Float:
      return {8, 2};
    case f::k32_32_32_32:
    case f::k32_32_32_32_Float:
      return {16, 4};
    case f::k32_32_32_Float:
      return {12, 3};
    default:
      return {};
  }
}

// The identity swizzle of a format with `components` components: missing
// y and z read 0.0 (4), a missing w 1.0 (5).
void IdentitySwizzle(uint32_t components, uint8_t out[4]) {
  // Two components give 0, 1, 4, 5 and three give 0, 1, 2, 5.
  for (uint32_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(i < components ? i : (i == 3 ? 5 : 4));
}

bool SwizzleIs(const uint8_t s[4], uint8_t x, uint8_t y, uint8_t z, uint8_t w) {
  return s[0] == x && s[1] == y && s[2] == z && s[3] == w;
}

// Returns -1 for a usage the shaders have no input for, such as PSIZE or texture coordinate 11,
// and the caller then drops the element.
int LocationOf(uint8_t usage, uint8_t usage_index) {
  for (const LocationRow& r : kRows) {
    if (r.usage == usage && r.usage_index == usage_index) return static_cast<int>(r.location);
  }
  return -1;
}

// The host format of an element copied as it is, or kUnknown when it must
// be converted to four floats.
plume::RenderFormat CopyFormat(const DeclType& t, bool identity) {
  namespace f = fetch_format;
  // Integer data that is not normalised has no direct format here, so it goes to float conversion.
  // The float formats ignore this flag.
  const bool normalised = t.integer == 0;
  switch (t.format) {
    case f::k8_8_8_8:
      if (identity && normalised) return t.is_signed ? plume::RenderFormat::R8G8B8A8_SNORM : plume::RenderFormat::R8G8B8A8_UNORM;
      // Swapped red and blue can still be copied by naming the BGRA format, but only for unsigned
      // data; the signed form is converted.
      if (SwizzleIs(t.swizzle, 2, 1, 0, 3) && normalised && !t.is_signed) return plume::RenderFormat::B8G8R8A8_UNORM;
      return plume::RenderFormat::UNKNOWN;
    case f::k16_16:
      if (identity && normalised) return t.is_signed ? plume::RenderFormat::R16G16_SNORM : plume::RenderFormat::R16G16_UNORM;
      return plume::RenderFormat::UNKNOWN;
    case f::k16_16_16_16:
      if (identity && normalised) {
        return t.is_signed ? plume::RenderFormat::R16G16B16A16_SNORM : plume::RenderFormat::R16G16B16A16_UNORM;
      }
      return plume::RenderFormat::UNKNOWN;
    case f::k16_16_Float:
      return identity ? plume::RenderFormat::R16G16_FLOAT : plume::RenderFormat::UNKNOWN;
    case f::k16_16_16_16_Float:
      return identity ? plume::RenderFormat::R16G16B16A16_FLOAT : plume::RenderFormat::UNKNOWN;
    case f::k32_Float:
      return identity ? plume::RenderFormat::R32_FLOAT : plume::RenderFormat::UNKNOWN;
    case f::k32_32_Float:
      return identity ? plume::RenderFormat::R32G32_FLOAT : plume::RenderFormat::UNKNOWN;
    case f::k32_32_32_Float:
      return identity ? plume::RenderFormat::R32G32B32_FLOAT : plume::RenderFormat::UNKNOWN;
    case f::k32_32_32_32_Float:
      return identity ? plume::RenderFormat::R32G32B32A32_FLOAT : plume::RenderFormat::UNKNOWN;
    // Formats that Info accepts but that have no case here, such as k2_10_10_10 and k32, are
    // converted rather than rejected.
    default:
      return plume::RenderFormat::UNKNOWN;
  }
}

bool Is16BitFormat(uint32_t format) {
  namespace f = fetch_format;
  return format == f::k16_16 || format == f::k16_16_16_16 || format == f::k16_16_Float ||
         format == f::k16_16_16_16_Float;
}

}  // namespace

// When bits 6 and 7 hold 1, the low bit of each component selector is flipped: 0 swaps with 1 and
// 2 with 3, while the constants 4 and 5 stay. A swizzle of 0, 1, 4, 5 becomes 1, 0, 4, 5. Those
// two bits are left set, so applying this twice would undo it.
uint32_t BoundDeclType(uint32_t w) {
  if (((w >> 6) & 3u) != 1u) return w;
  for (uint32_t field = 0; field < 4; ++field) {
    const uint32_t shift = 10 + 3 * field;
    if (((w >> shift) & 4u) == 0) w ^= 1u << shift;
  }
  return w;
}

// Expects the raw type word, since it applies BoundDeclType itself. The format is in bits 0 to 5,
// the sign in bit 8, the integer flag in bit 9, and four 3-bit selectors start at bit 10.
DeclType DeclType::Decode(uint32_t type_word) {
  const uint32_t w = BoundDeclType(type_word);
  DeclType t;
  t.format = w & 0x3F;
  t.is_signed = static_cast<uint8_t>((w >> 8) & 1);
  t.integer = static_cast<uint8_t>((w >> 9) & 1);
  for (uint32_t i = 0; i < 4; ++i) t.swizzle[i] = static_cast<uint8_t>((w >> (10 + 3 * i)) & 7);
  return t;
}

uint32_t FetchDeclType(uint32_t format, bool is_signed, bool integer) {
  const FormatInfo info = Info(format);
  if (info.bytes == 0) return kIgnoreElementType;
  uint8_t s[4];
  IdentitySwizzle(info.components, s);
  // Bits 6 and 7 are not set here, so decoding the word leaves the identity swizzle alone. For a
  // signed two-component format the flags and selectors add up to 0x2C2100, combined with the
  // format number.
  uint32_t w = format | (is_signed ? 1u << 8 : 0u) | (integer ? 1u << 9 : 0u);
  for (uint32_t i = 0; i < 4; ++i) w |= uint32_t{s[i]} << (10 + 3 * i);
  return w;
}

const char* UsageSemantic(uint32_t usage) { return usage < 14 ? kUsageSemantics[usage] : "TEXCOORD"; }

HostVertexLayout BuildHostVertexLayout(const GuestVertexElement* elements, uint32_t count) {
  HostVertexLayout layout;
  bool location_used[23] = {};
  // A null element list skips the loop and yields a layout of zero-stream inputs only.
  for (uint32_t i = 0; elements != nullptr && i < count; ++i) {
    const GuestVertexElement& g = elements[i];
    const uint32_t stream = g.Stream();
    if (stream > 15 || g.Type() == kIgnoreElementType) continue;
    const int location = LocationOf(g.Usage(), g.UsageIndex());
    // The first element to claim a location wins and later duplicates are dropped. An element
    // rejected for its format below has not claimed its location yet, so a later one can still
    // take it.
    if (location < 0 || location_used[location]) continue;
    HostVertexElement e;
    e.type = DeclType::Decode(g.Type());
    const FormatInfo info = Info(e.type.format);
    if (info.bytes == 0) {
      REX_WARN(rex::LogGpu(), "Vertex element {}{} uses unhandled vertex format {} (type {:08X})",
               UsageSemantic(g.Usage()), g.UsageIndex(), e.type.format, g.Type());
      continue;
    }
    uint8_t identity_swizzle[4];
    IdentitySwizzle(info.components, identity_swizzle);
    bool identity =
        SwizzleIs(e.type.swizzle, identity_swizzle[0], identity_swizzle[1], identity_swizzle[2], identity_swizzle[3]);
    // Exchanged neighbours in a 16-bit format are the pattern BoundDeclType produces from an
    // identity swizzle. They count as identity with swap_halves set, which keeps the element a
    // copy instead of a float conversion.
    if (Is16BitFormat(e.type.format) && ((info.components == 4 && SwizzleIs(e.type.swizzle, 1, 0, 3, 2)) ||
                                         (info.components == 2 && SwizzleIs(e.type.swizzle, 1, 0, 4, 5)))) {
      e.swap_halves = 1;
      identity = true;
    }
    e.host_format = CopyFormat(e.type, identity);
    if (e.host_format == plume::RenderFormat::UNKNOWN) {
      e.host_format = plume::RenderFormat::R32G32B32A32_FLOAT;
      e.host_size = 16;
      e.components = 4;
      e.convert = 1;
      // The decoded swizzle in e.type still records the exchange, so a converted element must not
      // have its halves swapped as well.
      e.swap_halves = 0;
    } else {
      e.host_size = info.bytes;
      e.components = info.components;
    }
    e.guest_offset = g.Offset();
    e.usage = g.Usage();
    e.usage_index = g.UsageIndex();
    e.location = static_cast<uint32_t>(location);
    location_used[location] = true;
    layout.streams[stream].elements.push_back(e);
    layout.streams[stream].used = 1;
    layout.stream_mask |= 1u << stream;
  }
  // Host vertices are packed in declaration order, whatever the guest
  // offsets are.
  for (uint32_t s = 0; s < 16; ++s) {
    HostVertexStream& stream = layout.streams[s];
    uint32_t offset = 0;
    for (HostVertexElement& e : stream.elements) {
      // A 12-byte element followed by a 4-byte one gets offsets 0 and 12 and a stride of 16. A
      // stream without elements ends with stride 0.
      e.host_offset = offset;
      offset += e.host_size;
      layout.inputs.push_back({UsageSemantic(e.usage), e.usage_index, e.location, e.host_format, s, e.host_offset});
    }
    stream.stride = offset;
  }
  // The fillers complete the list, so each location from 0 to 22 appears exactly once among the
  // inputs.
  for (const LocationRow& r : kRows) {
    if (location_used[r.location]) continue;
    layout.inputs.push_back(
        {UsageSemantic(r.usage), r.usage_index, r.location, plume::RenderFormat::R32G32B32A32_FLOAT, kZeroStreamSlot, 0});
  }
  return layout;
}

}  // namespace norvi::gpu
