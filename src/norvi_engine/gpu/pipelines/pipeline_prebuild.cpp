/*
 * Builds the pipelines of the saved list on worker threads ahead of the draws and hands them over
 * on request. StartPipelinePrebuild loads the list and queues its jobs; a job waits until
 * PipelineShaderLoaded has reported its shaders, then sits in the ready queue until a worker takes
 * it. ClaimPrebuildJob collects the result, or takes over a job not yet begun. One mutex guards
 * the shared state and is released during pipeline builds; the epoch is atomic, and the list
 * writer belongs to the render thread.
 */
#include "pipeline_prebuild.h"

#include <rex/cvar.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "gpu/backend/video_state.h"
#include "gpu/render/draw_translation.h"
#include "gpu/runtime_exports.h"
#include "pipelines.h"
#include "plume/plume_render_interface.h"
#include "shader_library.h"
#include "spirv_library.h"

REX_FLAG_STRING(norvi_pipeline_list, "pipeline_list.bin", "Trindelvox/Graphics",
                "The pipeline list file, relative to the executable's folder: pipelines built in one run are built "
                "ahead in the next")

namespace norvi::gpu {

namespace {

std::unique_ptr<plume::RenderShader> MakeShader(const ShaderCacheEntry& entry) {
  return CreateCachedShader(Video::Device(), entry);
}

// `jobs` owns the jobs; by_hash, ready and waiting hold plain pointers to them and must be emptied
// whenever it is replaced.
struct Prebuild {
  std::mutex mutex;
  std::condition_variable wake;  // workers: a job is ready or stop
  std::condition_variable done;  // a job finished or a worker left
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  std::unordered_map<uint64_t, std::vector<PrebuildJob*>> by_hash;
  std::deque<PrebuildJob*> ready;
  std::unordered_map<const ShaderCacheEntry*, std::vector<PrebuildJob*>> waiting;
  std::unordered_set<const ShaderCacheEntry*> loaded;
  std::unordered_map<const ShaderCacheEntry*, std::unique_ptr<plume::RenderShader>> shaders;
  unsigned workers = 0;
  unsigned running = 0;
  bool stop = false;
  bool started = false;
  std::atomic<uint64_t> epoch{0};
  PrebuildServices services{&MakeShader, &Build, 0};
};

Prebuild& P() {
  static Prebuild* p = new Prebuild();  // workers may outlive static destruction
  return *p;
}

PipelineList g_list;  // render thread

// Prebuild mutex held.
void QueueOrWait(Prebuild& p, PrebuildJob& job) {
  // `pending` equals the number of times the job stands in `waiting`: with the vertex shader
  // loaded and the pixel shader not, it is 1, and one report makes the job ready.
  for (const ShaderCacheEntry* e : {job.key.vs(), job.key.ps()}) {
    if (e == nullptr || p.loaded.count(e) != 0) continue;
    ++job.pending;
    p.waiting[e].push_back(&job);
  }
  if (job.pending == 0) p.ready.push_back(&job);
}

// Prebuild mutex held; made once per entry and kept for later jobs.
plume::RenderShader* PrebuildShader(Prebuild& p, const ShaderCacheEntry* entry) {
  if (entry == nullptr) return nullptr;
  auto it = p.shaders.find(entry);
  // A null result is kept too, so a shader that failed is not tried again until the map is
  // cleared.
  if (it == p.shaders.end()) it = p.shaders.emplace(entry, p.services.make_shader(*entry)).first;
  return it->second.get();
}

void PrebuildWorker() {
  quelm::norvi_gpu::OnPrebuildWorkerStart();
  Prebuild& p = P();
  std::unique_lock lock(p.mutex);
  for (;;) {
    p.wake.wait(lock, [&] { return p.stop || !p.ready.empty(); });
    if (p.stop) break;
    PrebuildJob* job = p.ready.front();
    p.ready.pop_front();
    // ClaimPrebuildJob does not remove a job from the queue, so one it has taken turns up here and
    // is skipped.
    if (job->state != 0) continue;
    job->state = 1;
    ++p.running;
    // Made under the mutex, so two workers cannot create the same entry's shader twice.
    const plume::RenderShader* vs = PrebuildShader(p, job->key.vs());
    const plume::RenderShader* ps = PrebuildShader(p, job->key.ps());
    const auto build = p.services.build;
    lock.unlock();
    std::unique_ptr<plume::RenderPipeline> pipeline;
    // Without a needed shader the build is skipped, but the job still reaches state 2; otherwise a
    // claimer would wait forever.
    if (vs != nullptr && (ps != nullptr || job->key.ps() == nullptr)) pipeline = build(job->key, {vs, ps, &job->layout});
    lock.lock();
    job->pipeline = std::move(pipeline);
    job->state = 2;
    p.epoch.fetch_add(1, std::memory_order_release);
    --p.running;
    // Running builds use plain pointers into this map, so it may be emptied only when none is
    // left.
    if (p.running == 0 && p.ready.empty()) p.shaders.clear();
    p.done.notify_all();
  }
  if (--p.workers == 0) p.shaders.clear();
  p.done.notify_all();
}

// Prebuild mutex held.
void StartWorkers(Prebuild& p) {
  // An empty list starts no threads, and later lists reuse the workers already started.
  if (p.started || p.stop || p.jobs.empty()) return;
  p.started = true;
  unsigned n = p.services.workers;
  if (n == 0) {
    const unsigned c = std::thread::hardware_concurrency();
    // Proposes half the hardware threads, at most 4: 6 give 3, 8 or more give 4, and 1 or an
    // unknown count (0) gives 1.
    n = quelm::norvi_gpu::PrebuildWorkers(c > 1 ? (c < 8 ? c / 2 : 4) : 1);
  }
  for (unsigned i = 0; i < n; ++i) {
    // Counted before the thread runs, so a stop right after this still waits for it.
    ++p.workers;
    quelm::norvi_gpu::StartLongLivedThread(&PrebuildWorker, 512 * 1024);
  }
}

}  // namespace

void SetPrebuildServicesForTesting(const PrebuildServices& services) {
  Prebuild& p = P();
  std::lock_guard lock(p.mutex);
  p.services = services;
  if (p.services.make_shader == nullptr) p.services.make_shader = &MakeShader;
  if (p.services.build == nullptr) p.services.build = &Build;
}

void QueuePrebuildJobs(std::vector<std::unique_ptr<PrebuildJob>> jobs) {
  Prebuild& p = P();
  std::unique_lock lock(p.mutex);
  // Jobs a worker is building stay alive until it is done with them.
  p.done.wait(lock, [&] { return p.running == 0; });
  p.jobs = std::move(jobs);
  // These pointers refer to the jobs just freed. `loaded` is kept, so shaders reported earlier
  // count for the new jobs.
  p.by_hash.clear();
  p.ready.clear();
  p.waiting.clear();
  for (auto& job : p.jobs) {
    p.by_hash[job->hash].push_back(job.get());
    QueueOrWait(p, *job);
  }
  StartWorkers(p);
  p.wake.notify_all();
}

void PipelineShaderLoaded(const ShaderCacheEntry* entry) {
  if (entry == nullptr) return;
  Prebuild& p = P();
  std::lock_guard lock(p.mutex);
  // Recorded even if no job waits, because the report may come before the jobs are queued.
  if (!p.loaded.insert(entry).second) return;
  auto it = p.waiting.find(entry);
  if (it == p.waiting.end()) return;
  bool any = false;
  for (PrebuildJob* job : it->second) {
    // A job claimed in the meantime is counted down but not queued.
    if (--job->pending == 0 && job->state == 0) {
      p.ready.push_back(job);
      any = true;
    }
  }
  p.waiting.erase(it);
  if (any) p.wake.notify_all();
}

// Null with had_job false means no job matches. Null with had_job true means the build gave
// nothing or the pipeline was already handed out, since a job yields its pipeline once.
std::unique_ptr<plume::RenderPipeline> ClaimPrebuildJob(const PipelineKey& key, uint64_t hash,
                                                        const PipelineInputs& inputs, bool& had_job) {
  Prebuild& p = P();
  std::unique_lock lock(p.mutex);
  had_job = false;
  auto it = p.by_hash.find(hash);
  if (it == p.by_hash.end()) return nullptr;
  PrebuildJob* job = nullptr;
  for (PrebuildJob* j : it->second) {
    // Different keys can share a hash, so the bytes decide.
    if (j->key == key) job = j;
  }
  if (job == nullptr) return nullptr;
  had_job = true;
  // This includes jobs still waiting for shaders: the caller brings its own in `inputs` and builds
  // on its own thread, with the mutex released.
  if (job->state == 0) {
    job->state = 2;  // claimed: no worker takes it now
    const auto build = p.services.build;
    lock.unlock();
    return build(key, inputs);
  }
  p.done.wait(lock, [&] { return job->state == 2; });
  return std::move(job->pipeline);
}

// Reads without the mutex; the acquire pairs with the worker's release, and a changed value tells
// that another worker build has finished.
uint64_t PrebuildEpochLocked() { return P().epoch.load(std::memory_order_acquire); }

PrebuildCounts PrebuildCountsLocked() {
  Prebuild& p = P();
  std::lock_guard lock(p.mutex);
  PrebuildCounts c;
  c.all = p.jobs.size();
  for (const auto& job : p.jobs) {
    if (job->pipeline) ++c.holding;
    if (job->state == 0 && job->pending != 0) ++c.waiting;
  }
  return c;
}

PipelineList& PipelineListLocked() { return g_list; }

void StartPipelinePrebuild() {
  InstallRendererShaderServices();
  const std::filesystem::path path = quelm::norvi_gpu::NextToExecutable(norvi_pipeline_list());
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  std::unordered_set<uint64_t> listed;
  const bool usable = LoadList(path, jobs, listed);
  g_list.Reset(path, usable);
  // Has to follow Reset, which clears the set; otherwise every loaded pipeline would be appended
  // again.
  g_list.listed() = std::move(listed);
  QueuePrebuildJobs(std::move(jobs));
}

// Builds under way are finished, queued jobs are not begun. `stop` stays set, so later jobs start
// no workers.
void StopPipelinePrebuild() {
  Prebuild& p = P();
  std::unique_lock lock(p.mutex);
  p.stop = true;
  p.wake.notify_all();
  p.done.wait(lock, [&] { return p.workers == 0; });
}

// The workers must be gone before the jobs they point to are freed.
void ResetPrebuildForTesting() {
  StopPipelinePrebuild();
  Prebuild& p = P();
  std::lock_guard lock(p.mutex);
  p.jobs.clear();
  p.by_hash.clear();
  p.ready.clear();
  p.waiting.clear();
  p.loaded.clear();
  p.shaders.clear();
  p.stop = false;
  p.started = false;
  p.running = 0;
}

}  // namespace norvi::gpu
