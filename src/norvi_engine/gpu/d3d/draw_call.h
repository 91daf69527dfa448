// What a draw, clear or resolve hook hands to the render queue.
#pragma once

#include <cstdint>
#include <type_traits>

namespace norvi::gpu {

// One draw. Built on the hook's stack and copied by whoever keeps it; the
// host pointers point into guest memory and are valid only until the hook
// returns. Fields a hook does not set are zero.
struct DrawCall {
  uint32_t primitive = 0;
  uint8_t indexed = 0;
  uint32_t start_vertex = 0;
  uint32_t count = 0;  // vertices (non-indexed) or indices (indexed)
  int32_t base_vertex = 0;
  uint32_t start_index = 0;
  uint8_t tessellated = 0;
  const uint8_t* up_vertices = nullptr;
  uint32_t up_stride = 0;
  uint32_t up_vertex_count = 0;
  const uint8_t* up_indices = nullptr;
  uint8_t index32 = 0;
};
static_assert(std::is_trivially_copyable_v<DrawCall>);

// Rectangle of a clear, a resolve or a predicated tile, host order.
struct ClearRect {
  uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
static_assert(sizeof(ClearRect) == 16);

}  // namespace norvi::gpu
