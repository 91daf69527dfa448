// Randomised draw-capture harness: live guest device blocks, mutations as the title makes them, and a render-side check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gpu/backend/render_thread.h"
#include "gpu/draw_capture.h"
#include "gpu/guest/guest_memory.h"
#include "draw_observer.h"
#include "rex/cvar.h"

REX_DECLARE_FLAG_BOOL(quelm_norvi_snapshot_deltas_narrow);
REX_DECLARE_FLAG_BOOL(quelm_norvi_snapshot_deltas_verify);

namespace norvi::gpu::testing {

inline constexpr uint32_t kDeviceA = 0x10000, kDeviceB = 0x20000;
// A small guest space holding the two device blocks.
inline constexpr uint32_t kBlockBytes = kDeviceImageBytes + 64;
inline uint8_t g_space[kDeviceB + kBlockBytes];
inline uint8_t* const g_blocks[2] = {g_space + kDeviceA, g_space + kDeviceB};
inline uint8_t* TranslateBlocks(uint32_t a) { return guest::Memory().Translate(a, kDeviceImageBytes); }

class CaptureHarness : public ::testing::Test {
 protected:
  struct Expected {
    std::vector<uint8_t> image;
    std::vector<uint8_t> vertices;
  };

  void SetUp() override {
    guest::SetGuestMemory(guest::GuestMemory(g_space, sizeof(g_space)));
    for (uint8_t* b : g_blocks) {
      for (uint32_t i = 0; i < kBlockBytes; ++i) b[i] = static_cast<uint8_t>(rng_());
    }
    // The blocks changed wholesale, constants without dirty bits: a new
    // frame, so every chain starts with a whole copy.
    SnapshotDeltasNewFrame();
    DrawObserver observer;
    observer.draw = [this](const uint8_t* image, const DrawCall& call, const ReplayConstants*) { Check(image, call); };
    SetDrawObserverForTesting(observer);
  }
  void TearDown() override {
    render_thread::Drain();
    SetDrawObserverForTesting({});
    guest::SetGuestMemory({});
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(expected_.empty()) << expected_.size() << " draws never reached the render side";
  }

  static bool Narrow() { return quelm_norvi_snapshot_deltas_narrow(); }

  // Bytes the render side must reproduce (the verify mode's ranges).
  static bool Compared(uint32_t i) { return !Narrow() || ((i >= 1152 && i < 10880) || (i >= 11776 && i < kDeviceImageBytes)); }

  void Check(const uint8_t* image, const DrawCall& call) {
    Expected e;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ASSERT_FALSE(expected_.empty());
      e = std::move(expected_.front());
      expected_.pop_front();
    }
    checked_ += 1;
    for (uint32_t i = 0; i < kDeviceImageBytes; ++i) {
      if (Compared(i) && image[i] != e.image[i]) {
        ADD_FAILURE() << "draw " << checked_ << ": rebuilt byte +" << i << " is " << int(image[i]) << ", the live block had "
                      << int(e.image[i]);
        break;
      }
    }
    if (!e.vertices.empty()) {
      ASSERT_NE(nullptr, call.up_vertices);
      EXPECT_EQ(0, std::memcmp(call.up_vertices, e.vertices.data(), e.vertices.size()));
    }
  }

  // The live block as the capture will see it (its dirty words cleared).
  void Expect(uint32_t device, std::vector<uint8_t> vertices = {}) {
    uint8_t* live = TranslateBlocks(device);
    Expected e;
    e.image.assign(live, live + kDeviceImageBytes);
    std::memset(e.image.data(), 0, 40);
    e.vertices = std::move(vertices);
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.push_back(std::move(e));
  }

  // One change as the title makes it: a state chunk, or constant groups
  // with their dirty bits.
  void Mutate(uint32_t device) {
    uint8_t* live = TranslateBlocks(device);
    switch (rng_() % 4) {
      case 0:
      case 1: {
        const ChunkTable& t = Narrow() ? kDeltaReadChunks : kDeltaAllChunks;
        const uint32_t chunk = t.chunks[rng_() % t.count];
        const uint32_t off = ChunkOffset(chunk) + static_cast<uint32_t>(rng_() % ChunkSize(chunk));
        if (off >= 40) live[off] = static_cast<uint8_t>(rng_());
        break;
      }
      case 2: {
        const uint32_t g = rng_() % 64;
        const uint32_t base = (rng_() & 1) ? kPsConstantsOffset : kVsConstantsOffset;
        const uint32_t n = 1 + rng_() % 3;
        for (uint32_t k = 0; k < n && g + k < 64; ++k) {
          live[base + 64 * (g + k) + rng_() % 64] = static_cast<uint8_t>(rng_());
          uint8_t* mask = live + (base == kVsConstantsOffset ? 0 : 8);
          const uint32_t bit = 63 - (g + k);  // MSB is group 0, big-endian word
          mask[7 - bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
        break;
      }
      default:
        // Bytes the render side does not read.
        if (Narrow()) live[10880 + rng_() % 896] = static_cast<uint8_t>(rng_());
        break;
    }
  }

  std::mt19937 rng_{12345};
  std::mutex mutex_;
  std::deque<Expected> expected_;
  uint32_t checked_ = 0;
};

}  // namespace norvi::gpu::testing
