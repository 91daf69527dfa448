/*
 * Keeps the one installed table, empty until SetRenderQueueOps copies one in; callers of QueueOps
 * get the raw table and must test an entry before calling it, as the wrappers do.
 */
#include "render_queue_ops.h"

namespace norvi::gpu {

namespace {
RenderQueueOps g_ops;
}

void SetRenderQueueOps(const RenderQueueOps& ops) { g_ops = ops; }
const RenderQueueOps& QueueOps() { return g_ops; }

bool RendererGate() { return g_ops.gate != nullptr && g_ops.gate(); }

void FlushQueuedDeferredVertices(uint32_t device) {
  if (g_ops.flush_deferred_vertices) g_ops.flush_deferred_vertices(device);
}

void QueueTask(void (*fn)(uint32_t), uint32_t arg, bool locked) {
  if (g_ops.queue_task) {
    g_ops.queue_task(fn, arg, locked);
  } else {
    fn(arg);
  }
}

}  // namespace norvi::gpu
