// One guest vertex stream bound through BindStreams over the null renderer: stream 0 is 32_32_FLOAT, the vertices (2i, 2i + 1)
// at physical 0x100 with an 8-byte stride and endian mode 2 (fetch constant 95 at device byte 1912), layout hash 77.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../norvi_engine/null_fixture.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/vertex_streams.h"
#include "shader_records.h"
#include "util/byte_order.h"
#include "vertex_element_fixture.h"

namespace norvi::gpu::testing {

class OneStreamTest : public NullRendererTest {
 protected:
  void SetUp() override {
    NullRendererTest::SetUp();
    ASSERT_TRUE(Video::CreateHostDevice());
    virtual_.assign(0x1000, 0);
    physical_.assign(0x1000, 0);
    memory_ = guest::GuestMemory(virtual_.data(), virtual_.size(), physical_.data(), static_cast<uint32_t>(physical_.size()));
    image_.assign(kDeviceImageBytes, 0);
    const GuestVertexElement e = VertexElement(0, 0, VertexType(fetch_format::k32_32_Float, false, false, 0, 1, 4, 5), 0, 0);
    layout_ = BuildHostVertexLayout(&e, 1);
    for (int i = 0; i < 8; ++i) morvex::util::StoreBE<float>(physical_.data() + 0x100 + 4 * i, static_cast<float>(i));
    morvex::util::StoreBE<uint32_t>(image_.data() + 1912, 0x100 | 3);
    morvex::util::StoreBE<uint32_t>(image_.data() + 1916, 32 | 2);
    image_[12704] = 2;
    geometry_.first_vertex = 1;
    geometry_.vertex_range = 2;
  }
  size_t OpsNow() {
    std::lock_guard<std::mutex> lock(null_->mutex);
    return null_->ops.size();
  }
  std::vector<std::string> OpsSince(size_t from) {
    std::lock_guard<std::mutex> lock(null_->mutex);
    return std::vector<std::string>(null_->ops.begin() + static_cast<long>(from), null_->ops.end());
  }
  // The draw's streams bound on the open list.
  bool BindOne(const ShaderRecord& vs, const GpuStreams& exported = GpuStreams{}) {
    StreamBinding b{Video::CommandListLocked(), Video::UploadsLocked(), &cache_, &memory_, true};
    return BindStreams(b, image_.data(), call_, vs, nullptr, layout_, 77, geometry_, exported);
  }

  std::vector<uint8_t> virtual_, physical_, image_;
  guest::GuestMemory memory_;
  HostVertexLayout layout_;
  ShaderRecord vs_;
  DrawCall call_;
  Geometry geometry_;
  StreamCache cache_;
};

}  // namespace norvi::gpu::testing
