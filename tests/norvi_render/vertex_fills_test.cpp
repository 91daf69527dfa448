// Deferred vertex fills: conversion at the flush, copies of streams seen unchanged at three flushes, plain copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/render/stream_cache.h"
#include "gpu/render/vertex_fills.h"
#include "null_device_fixture.h"
#include "util/byte_order.h"
#include "vertex_element_fixture.h"

namespace norvi::gpu {
namespace {

class VertexFillsTest : public testing::NullDeviceTest {
 protected:
  void SetUp() override {
    NullDeviceTest::SetUp();
    cache_ = std::make_unique<StreamCache>(device_.get());
    // One element: two floats at offset 0 (32_32_FLOAT, position).
    const GuestVertexElement e = testing::VertexElement(0, 0, testing::VertexType(fetch_format::k32_32_Float, false, false, 0, 1, 4, 5), 0, 0);
    layout_ = BuildHostVertexLayout(&e, 1);
    // Two vertices (1, 2) and (3, 4), big-endian, 8-byte stride.
    const float v[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i) morvex::util::StoreBE<float>(guest_ + 4 * i, v[i]);
  }
  PendingStreamFill Fill(uint8_t* destination) {
    PendingStreamFill f;
    f.stream = layout_.streams[0];
    f.source = guest_;
    f.stride = 8;
    f.count = 2;
    f.endian = 2;
    f.destination = destination;
    f.key = key_;
    f.may_copy = true;
    return f;
  }
  static std::vector<float> Floats(const uint8_t* p, int n) {
    std::vector<float> out(n);
    std::memcpy(out.data(), p, 4 * n);
    return out;
  }
  std::unique_ptr<StreamCache> cache_;
  HostVertexLayout layout_;
  uint8_t guest_[16] = {};
  StreamKey key_{reinterpret_cast<uint64_t>(guest_), 1, 0, 8, 2, 2};
};

TEST_F(VertexFillsTest, FillsConvertAtTheFlushAndUnchangedStreamsBecomeCopies) {
  ASSERT_EQ(8u, layout_.streams[0].stride);
  cache_->EnsureStream(key_);
  const std::vector<float> host = {1, 2, 3, 4};
  for (int flush = 0; flush < 3; ++flush) {
    uint8_t dst[16] = {};
    const uint64_t serial = FlushSerialLocked();
    QueueStreamFillLocked(Fill(dst));
    // Nothing is written before the flush.
    EXPECT_EQ(std::vector<float>(4, 0.0f), Floats(dst, 4));
    FlushVertexFills(*cache_);
    EXPECT_EQ(host, Floats(dst, 4)) << flush;
    EXPECT_EQ(serial + 1, FlushSerialLocked());
    EXPECT_EQ(flush == 2, !cache_->FindStream(key_)->copy.empty()) << flush;
  }
  const CachedStream* e = cache_->FindStream(key_);
  EXPECT_EQ(host, Floats(e->copy.host, 4));
  EXPECT_EQ(16u, e->copy_bytes);
  EXPECT_EQ(kNever, e->cards_interval);
  // A fill that may not become a copy (a volatile entry when queued) makes none.
  const StreamKey other{key_.pointer, 2, 0, 8, 2, 2};
  cache_->EnsureStream(other);
  for (int flush = 0; flush < 3; ++flush) {
    uint8_t dst[16] = {};
    PendingStreamFill f = Fill(dst);
    f.key = other;
    f.may_copy = false;
    QueueStreamFillLocked(f);
    FlushVertexFills(*cache_);
  }
  EXPECT_TRUE(cache_->FindStream(other)->copy.empty());
}

TEST_F(VertexFillsTest, PlainCopiesRunAfterTheConversions) {
  uint8_t converted[16] = {}, copied[16] = {};
  QueueStreamFillLocked(Fill(converted));
  // A copy of the converted bytes sees them written: copies come second.
  QueueCopyLocked(PendingCopy{converted, copied, 16});
  const uint64_t copies = FetchCopySerialLocked(), interval = cache_->interval();
  FlushVertexFills(*cache_);
  EXPECT_EQ(0, std::memcmp(converted, copied, 16));
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), Floats(copied, 4));
  EXPECT_EQ(copies + 1, FetchCopySerialLocked());
  EXPECT_EQ(interval + 1, cache_->interval());
  // Emptied: a second flush writes nothing.
  std::memset(copied, 0, 16);
  FlushVertexFills(*cache_);
  EXPECT_EQ(std::vector<float>(4, 0.0f), Floats(copied, 4));
}

}  // namespace
}  // namespace norvi::gpu
