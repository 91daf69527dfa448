// The texture-note hand-off: guest threads note unlocks while the render
// thread's frames drain them; every note reaches exactly one frame, in the
// order each thread made them.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/textures.h"

namespace norvi::gpu {
namespace {

TEST(TextureNotes, NotesFromManyThreadsEachReachOneFrame) {
  constexpr uint32_t kThreads = 4, kNotes = 2000;
  {
    // Earlier notes of this process are not this test's.
    std::lock_guard<std::mutex> lock(State().mutex);
    AdvanceTextureFrameLocked();
  }
  std::mutex drained_mutex;
  std::vector<uint32_t> drained;
  uint64_t first_frame;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    first_frame = TextureFrameLocked();
  }
  auto frame = [&] {
    AdvanceTextureFrameLocked();
    std::lock_guard<std::mutex> lock(drained_mutex);
    const std::vector<uint32_t>& d = DrainedTextureNotesLocked();
    drained.insert(drained.end(), d.begin(), d.end());
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread t notes t << 24 | i, so the order per thread can be checked.
      for (uint32_t i = 0; i < kNotes; ++i) NoteTextureUnlocked((t << 24) | i);
    });
  }
  uint32_t frames = 0;
  for (; frames < 50; ++frames) render_thread::Queue(frame);
  for (std::thread& t : threads) t.join();
  render_thread::Queue(frame);
  ++frames;
  render_thread::Drain();

  std::lock_guard<std::mutex> lock(State().mutex);
  EXPECT_EQ(first_frame + frames, TextureFrameLocked());
  EXPECT_TRUE(PendingTextureNotes().empty());
  ASSERT_EQ(kThreads * kNotes, drained.size());
  uint32_t next[kThreads] = {};
  for (uint32_t a : drained) {
    const uint32_t t = a >> 24;
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(next[t], a & 0xFFFFFFu) << "thread " << t;
    ++next[t];
  }
}

}  // namespace
}  // namespace norvi::gpu
