#include "records.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rex/logging.h>

#include "guest_memory.h"
#include "kit_seam.h"

namespace norvi::gpu {

namespace records {
namespace {

std::mutex g_heap_mutex;
uint32_t g_heap_base = 0;  // guest address of the heap block
uint32_t g_heap_used = 0;  // bump offset
bool g_warned_exhausted = false;
// Freed blocks by rounded size, and the size of every live block.
std::map<uint32_t, std::vector<uint32_t>> g_free_by_size;
std::unordered_map<uint32_t, uint32_t> g_live;

std::shared_mutex g_registry_mutex;
std::unordered_map<uint32_t, RecordKind> g_registry;
uint64_t g_generation = 0;

uint32_t RoundSize(uint32_t bytes) {
  if (bytes < 16) return 16;
  return (bytes + 15u) & ~15u;
}

}  // namespace

uint32_t AllocPhysicalBlock(uint32_t bytes) {
  const uint32_t address = kit::AllocPhysical(bytes);
  if (address == 0) {
    REX_ERROR(rex::LogGpu(), "Reserving {} bytes of guest physical memory failed", bytes);
  }
  return address;
}

bool Init() {
  std::lock_guard lock(g_heap_mutex);
  if (g_heap_base != 0) return true;
  const uint32_t base = AllocPhysicalBlock(kHeapSize);
  if (base == 0 || guest::Memory().Translate(base, kHeapSize) == nullptr) {
    REX_ERROR(rex::LogGpu(), "Record heap: reserving {} bytes failed", kHeapSize);
    return false;
  }
  g_heap_base = base;
  g_heap_used = 0;
  return true;
}

void* AllocRaw(uint32_t bytes) {
  std::lock_guard lock(g_heap_mutex);
  if (g_heap_base == 0) {
    REX_ERROR(rex::LogGpu(), "Record heap used before Init");
    return nullptr;
  }
  if (bytes > kHeapSize) bytes = kHeapSize + 1;  // fails below without wrapping
  const uint32_t size = RoundSize(bytes);
  uint32_t address = 0;
  if (auto it = g_free_by_size.find(size); it != g_free_by_size.end() && !it->second.empty()) {
    address = it->second.back();
    it->second.pop_back();
  } else if (size <= kHeapSize - g_heap_used) {
    address = g_heap_base + g_heap_used;
    g_heap_used += size;
  } else {
    if (!g_warned_exhausted) {
      g_warned_exhausted = true;
      REX_ERROR(rex::LogGpu(), "Record heap exhausted ({} bytes requested)", bytes);
    }
    return nullptr;
  }
  g_live[address] = size;
  return guest::Memory().Translate(address, size);
}

void FreeRaw(void* block) {
  if (block == nullptr) return;
  const uint32_t address = guest::Memory().ToGuest(block);
  std::lock_guard lock(g_heap_mutex);
  auto it = g_live.find(address);
  if (it == g_live.end()) return;  // not ours, or already freed: never free twice
  g_free_by_size[it->second].push_back(address);
  g_live.erase(it);
}

bool OwnsRaw(const void* block) {
  if (block == nullptr) return false;
  const uint32_t address = guest::Memory().ToGuest(block);
  std::lock_guard lock(g_heap_mutex);
  return g_live.count(address) != 0;
}

bool InHeap(uint32_t guest_address) {
  std::lock_guard lock(g_heap_mutex);
  return g_heap_base != 0 && guest_address >= g_heap_base && guest_address - g_heap_base < kHeapSize;
}

void Register(uint32_t guest_address, RecordKind kind) {
  std::unique_lock lock(g_registry_mutex);
  g_registry[guest_address] = kind;
}

void Unregister(uint32_t guest_address) {
  std::unique_lock lock(g_registry_mutex);
  g_registry.erase(guest_address);
  ++g_generation;
}

bool Lookup(uint32_t guest_address, RecordKind* kind) {
  std::shared_lock lock(g_registry_mutex);
  auto it = g_registry.find(guest_address);
  if (it == g_registry.end()) return false;
  if (kind) *kind = it->second;
  return true;
}

void ResetForTesting() {
  std::lock_guard lock(g_heap_mutex);
  g_heap_base = 0;
  g_heap_used = 0;
  g_free_by_size.clear();
  g_live.clear();
  std::unique_lock rlock(g_registry_mutex);
  g_registry.clear();
}

}  // namespace records

namespace {
struct PendingCallback {
  uint64_t marker;
  uint32_t function;
  uint32_t argument;
};
std::mutex g_callbacks_mutex;
std::vector<PendingCallback> g_callbacks;
uint64_t g_last_marker = 0;
}  // namespace

void InsertCallback(uint32_t guest_function, uint32_t argument) {
  std::lock_guard lock(g_callbacks_mutex);
  g_callbacks.push_back({g_last_marker + 1, guest_function, argument});
  g_last_marker += 1;
}

uint64_t LastCallback() {
  std::lock_guard lock(g_callbacks_mutex);
  return g_last_marker;
}

void RunReadyCallbacks() {
  std::vector<PendingCallback> ready;
  {
    std::lock_guard lock(g_callbacks_mutex);
    if (g_callbacks.empty()) return;
    ready.swap(g_callbacks);
  }
  // For now every queued callback is ready (the render thread's
  // progress markers come with the records work); each runs in a fresh
  // guest call frame with its argument in r3.
  for (const PendingCallback& c : ready) {
    kit::GuestFunction fn = kit::ResolveFunction(c.function);
    if (fn == nullptr) {
      REX_WARN(rex::LogGpu(), "Guest GPU callback {:#010x}: no function there", c.function);
      continue;
    }
    kit::CallGuest(fn, guest::Memory().base(), {c.argument});
  }
}

}  // namespace norvi::gpu
