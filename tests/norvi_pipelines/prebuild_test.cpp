// The prebuild hand-off between the shader records (PipelineShaderLoaded,
// any thread), the workers and the draws' claims; also run under
// ThreadSanitizer.
#include "pipeline_prebuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "list_fixtures.h"
#include "plume/plume_render_interface.h"
#include "gpu/render/draw_translation.h"
#include "shader_library.h"

namespace norvi::gpu::testing {
namespace {

// The tests compare shaders and pipelines only with null, so the fakes need no content.
class FakeShader final : public plume::RenderShader {
 public:
  void setName(const std::string&) override {}
};
class FakePipeline final : public plume::RenderPipeline {
 public:
  void setName(const std::string&) override {}
};

// Builds count and can be held at a gate.
struct Builds {
  // Guards every field below, which workers, claiming threads and the test thread share.
  std::mutex mutex;
  std::condition_variable cv;
  bool gated = false;
  int entered = 0;
  int finished = 0;
  std::vector<uint64_t> vs_hashes;  // in build order
};
// BuildFake is handed over as a plain function and cannot carry a fixture pointer, so it finds the
// current test's counters here.
Builds* g_builds = nullptr;

std::unique_ptr<plume::RenderShader> MakeShader(const ShaderCacheEntry&) { return std::make_unique<FakeShader>(); }
std::unique_ptr<plume::RenderPipeline> BuildFake(const PipelineKey& key, const PipelineInputs& inputs) {
  Builds& b = *g_builds;
  std::unique_lock lock(b.mutex);
  // Counted before the gate, while finished is counted after it, so a held build shows as entered
  // but not finished.
  ++b.entered;
  // One condition variable serves both WaitEntered and the builds at the gate, so everyone is
  // woken and checks its own condition.
  b.cv.notify_all();
  // Waiting releases the mutex, which lets Open() and WaitEntered() take it while a build is held.
  b.cv.wait(lock, [&] { return !b.gated; });
  EXPECT_NE(nullptr, inputs.vs);
  EXPECT_EQ(key.ps() != nullptr, inputs.ps != nullptr);
  b.vs_hashes.push_back(key.vs()->hash);
  ++b.finished;
  b.cv.notify_all();
  return std::make_unique<FakePipeline>();
}

// Encodes and decodes a record instead of filling the job by hand, so its key and hash are the
// ones the decoder produces.
std::unique_ptr<PrebuildJob> Job(const ShaderCacheEntry* vs, const ShaderCacheEntry* ps) {
  auto job = std::make_unique<PrebuildJob>();
  const std::vector<uint8_t> r = EncodeRecord(PlainKey(vs, ps), OneStreamLayout());
  EXPECT_TRUE(DecodeRecord(r.data(), r.size(), *job));
  return job;
}

// Polls for about ten seconds (2000 times 5 ms) and looks one last time before giving up, since
// worker progress has no fixed timing.
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class PrebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TableRows();
    // Set before the services are installed, because BuildFake dereferences it without a check.
    g_builds = &builds_;
    SetPrebuildServicesForTesting({&MakeShader, &BuildFake, 2});
  }
  void TearDown() override {
    // A test that ended early may have left the gate closed, and a held build could never finish.
    // Opening comes first, and g_builds is cleared last because a running build still uses it.
    Open();
    ResetPrebuildForTesting();
    SetPrebuildServicesForTesting({});
    g_builds = nullptr;
  }
  void Gate() {
    std::lock_guard lock(builds_.mutex);
    builds_.gated = true;
  }
  void Open() {
    std::lock_guard lock(builds_.mutex);
    builds_.gated = false;
    builds_.cv.notify_all();
  }
  // The time limit turns a job that never starts into a failure instead of a hang. A failed ASSERT
  // leaves only this helper, so the calling test continues.
  void WaitEntered(int n) {
    std::unique_lock lock(builds_.mutex);
    ASSERT_TRUE(builds_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return builds_.entered >= n; }));
  }
  int Finished() {
    std::lock_guard lock(builds_.mutex);
    return builds_.finished;
  }
  Builds builds_;
};

TEST_F(PrebuildTest, JobsWaitUntilTheTitleCreatedTheirShaders) {
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  jobs.push_back(Job(Row(0), Row(1)));
  jobs.push_back(Job(Row(2), nullptr));
  jobs.push_back(Job(Row(3), Row(1)));
  QueuePrebuildJobs(std::move(jobs));
  PrebuildCounts c = PrebuildCountsLocked();
  EXPECT_EQ(3u, c.all);
  EXPECT_EQ(3u, c.waiting);
  EXPECT_EQ(0u, c.holding);

  // From other threads, as the shader hooks call it.
  std::thread([] { PipelineShaderLoaded(Row(0)); }).join();
  // A null row must be accepted and must make no job ready.
  std::thread([] { PipelineShaderLoaded(nullptr); }).join();
  std::thread([] { PipelineShaderLoaded(Row(2)); }).join();
  // Rows 0 and 2 are loaded, which completes only the job without a pixel shader. The job of rows
  // 0 and 1 still lacks row 1.
  ASSERT_TRUE(Eventually([] { return PrebuildCountsLocked().holding == 1; }));
  EXPECT_EQ(2u, PrebuildCountsLocked().waiting);
  PipelineShaderLoaded(Row(1));
  PipelineShaderLoaded(Row(1));  // once is enough
  ASSERT_TRUE(Eventually([] { return PrebuildCountsLocked().holding == 2; }));
  c = PrebuildCountsLocked();
  EXPECT_EQ(1u, c.waiting);  // row 3 never came
  EXPECT_EQ(2, Finished());
  EXPECT_GT(PrebuildEpochLocked(), 0u);
}

TEST_F(PrebuildTest, DrawsClaimJobs) {
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  jobs.push_back(Job(Row(3), Row(1)));  // waits for row 3, which never comes
  jobs.push_back(Job(Row(2), nullptr));
  // Key and hash are copied now because the jobs are moved into the queue below.
  const PipelineKey waiting_key = jobs[0]->key;
  const uint64_t waiting_hash = jobs[0]->hash;
  const PipelineKey ready_key = jobs[1]->key;
  const uint64_t ready_hash = jobs[1]->hash;
  QueuePrebuildJobs(std::move(jobs));

  FakeShader vs, ps;
  const HostVertexLayout layout = OneStreamLayout();
  bool had_job = false;
  // Not started: built here, at once.
  auto p = ClaimPrebuildJob(waiting_key, waiting_hash, {&vs, &ps, &layout}, had_job);
  EXPECT_TRUE(had_job);
  EXPECT_NE(nullptr, p);
  // Read without polling: the build has to be over by the time the claim returns.
  EXPECT_EQ(1, Finished());
  // These two rows would make the claimed job ready. Had the claim left it queued, a worker could
  // build it and push the final count past 2.
  PipelineShaderLoaded(Row(3));
  PipelineShaderLoaded(Row(1));
  // Done: its pipeline is handed over once.
  PipelineShaderLoaded(Row(2));
  ASSERT_TRUE(Eventually([] { return PrebuildCountsLocked().holding == 1; }));
  auto q = ClaimPrebuildJob(ready_key, ready_hash, {&vs, nullptr, &layout}, had_job);
  EXPECT_TRUE(had_job);
  EXPECT_NE(nullptr, q);
  EXPECT_EQ(0u, PrebuildCountsLocked().holding);
  // The claimed job was not built again by a worker.
  EXPECT_EQ(2, Finished());
  // A key without a job.
  PipelineKey other = ready_key;
  // One changed field makes a key no job has. had_job is still true from the last claim, so the
  // check below also proves that the call clears it.
  other.cull = 1;
  EXPECT_EQ(nullptr, ClaimPrebuildJob(other, HashPipelineKey(other), {&vs, nullptr, &layout}, had_job));
  EXPECT_FALSE(had_job);
}

TEST_F(PrebuildTest, ClaimOfARunningJobWaitsForItsPipeline) {
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  jobs.push_back(Job(Row(0), nullptr));
  const PipelineKey key = jobs[0]->key;
  const uint64_t hash = jobs[0]->hash;
  QueuePrebuildJobs(std::move(jobs));
  // The gate closes before the shader is loaded, otherwise the worker could finish before the
  // claim is made.
  Gate();
  PipelineShaderLoaded(Row(0));
  WaitEntered(1);
  std::atomic<bool> claimed{false};
  std::unique_ptr<plume::RenderPipeline> got;
  std::thread draw([&] {
    FakeShader vs;
    const HostVertexLayout layout = OneStreamLayout();
    bool had_job = false;
    got = ClaimPrebuildJob(key, hash, {&vs, nullptr, &layout}, had_job);
    claimed = true;
  });
  // Gives a claim that wrongly does not wait time to return. A slow thread cannot make the check
  // fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(claimed.load());
  Open();
  // The join also makes it valid to read got, which is not atomic.
  draw.join();
  EXPECT_NE(nullptr, got);
  EXPECT_EQ(1, Finished());  // the worker's pipeline, not a second build
}

TEST_F(PrebuildTest, StopWaitsForTheBuildInProgress) {
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  jobs.push_back(Job(Row(0), nullptr));
  jobs.push_back(Job(Row(1), nullptr));
  QueuePrebuildJobs(std::move(jobs));
  Gate();
  PipelineShaderLoaded(Row(0));
  // Stop must find a build under way, so the test first waits until the worker is inside
  // BuildFake.
  WaitEntered(1);
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    StopPipelinePrebuild();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  Open();
  stop.join();
  EXPECT_EQ(1, Finished());
  // No worker is left to build what becomes ready now.
  PipelineShaderLoaded(Row(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, Finished());
  // The pipeline finished during the stop is still held, although no draw has claimed it.
  EXPECT_EQ(1u, PrebuildCountsLocked().holding);
}

}  // namespace
}  // namespace norvi::gpu::testing
