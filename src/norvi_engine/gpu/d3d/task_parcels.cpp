/*
 * Lets a queue whose tasks carry one 32-bit word run arbitrary closures: QueueParcelTask parks the
 * closure in a map and queues its ticket, which RunParcel trades back for the closure.
 */
#include "task_parcels.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "render_queue_ops.h"

namespace norvi::gpu {

namespace {

std::mutex g_mutex;
std::unordered_map<uint32_t, std::function<void()>> g_parked;  // guarded by g_mutex
uint32_t g_next_ticket = 0;                                    // guarded by g_mutex

void RunParcel(uint32_t ticket) {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_parked.find(ticket);
    if (it == g_parked.end()) return;
    fn = std::move(it->second);
    g_parked.erase(it);
  }
  fn();
}

}  // namespace

void QueueParcelTask(std::function<void()> fn, bool locked) {
  uint32_t ticket;
  {
    std::lock_guard lock(g_mutex);
    // Skip tickets still parked (only after 2^32 parcels would one wrap).
    do {
      ticket = ++g_next_ticket;
    } while (g_parked.count(ticket) != 0);
    g_parked.emplace(ticket, std::move(fn));
  }
  // Called with g_mutex released: the task may run at once on this thread, and RunParcel locks the
  // same non-recursive mutex.
  QueueTask(&RunParcel, ticket, locked);
}

size_t ParkedParcelCount() {
  std::lock_guard lock(g_mutex);
  return g_parked.size();
}

}  // namespace norvi::gpu
