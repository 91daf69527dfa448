// Vertex conversion: the Xenos vertex fetch done on the CPU. A run of guest
// vertices of one stream (big-endian words) becomes the packed host
// vertices its HostVertexStream describes: every 32-bit word gets the fetch
// constant's endian swap, then each element is copied into a host format the
// GPU reads directly or expanded to four floats.
//
// Render thread (it may latch the tuning switches on first use).
#pragma once

#include <cstdint>

#include "gpu/d3d/host_vertex_layout.h"

namespace norvi::gpu {

// Endian modes of a fetch constant (applied to each 32-bit word).
enum EndianMode : uint32_t { kEndianNone = 0, kEndian8in16 = 1, kEndian8in32 = 2, kEndian16in32 = 3 };

// Converts `count` vertices of `guest_stride` bytes from `source` into
// `destination`, which must hold count x stream.stride bytes; `source` must
// hold the element bytes of every vertex. `endian_mode` is 0..3.
void ConvertVertices(const HostVertexStream& stream, const uint8_t* source, uint32_t guest_stride, uint32_t count,
                     uint32_t endian_mode, uint8_t* destination);

namespace detail {
// The two paths, for tests and benchmarks. The whole-stream copy applies
// when the guest bytes already are the host layout (false: nothing done).
bool ConvertWholeStream(const HostVertexStream& stream, const uint8_t* source, uint32_t guest_stride,
                        uint32_t count, uint32_t endian_mode, uint8_t* destination);
void ConvertGeneral(const HostVertexStream& stream, const uint8_t* source, uint32_t guest_stride, uint32_t count,
                    uint32_t endian_mode, uint8_t* destination);
}  // namespace detail

}  // namespace norvi::gpu
