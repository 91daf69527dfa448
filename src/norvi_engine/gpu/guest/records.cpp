/*
 * Hands out blocks from an allocator laid over one guest physical reservation, and separately maps
 * guest addresses to record kinds. Init must succeed before AllocRaw can return a block. One mutex
 * guards the allocator and its live set; a shared mutex guards the map, so lookups run side by
 * side and never wait for an allocation. Neither half updates the other: FreeRaw leaves a
 * registration in place until Unregister removes it.
 */
#include "records.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <rex/logging.h>
#include <rex/o1heap.h>

#include "guest_memory.h"
#include "kit_seam.h"

namespace norvi::gpu {

namespace records {
namespace {

// The heap: its reserved block is kept once reserved, also when laying the
// allocator over it failed, so a retry never reserves another 64 MiB.
std::mutex g_heap_mutex;
uint32_t g_heap_base = 0;  // guest address of the block, 0 before the first reservation
O1HeapInstance* g_heap = nullptr;
// Limits the exhaustion message to one, however many allocations fail afterwards.
bool g_reported_exhausted = false;
std::unordered_set<const void*> g_live;  // blocks handed out, for OwnsRaw and FreeRaw

std::shared_mutex g_registry_mutex;
std::unordered_map<uint32_t, RecordKind> g_registry;
std::atomic<uint64_t> g_generation{0};

}  // namespace

uint32_t AllocPhysicalBlock(uint32_t bytes) {
  const uint32_t address = kit::AllocPhysical(bytes);
  if (address == 0) {
    REX_ERROR(rex::LogGpu(), "Reserving {} bytes of guest physical memory failed", bytes);
  }
  return address;
}

bool Init() {
  // Held across the reservation, so two threads calling first cannot both reserve a block.
  std::lock_guard lock(g_heap_mutex);
  if (g_heap != nullptr) return true;
  if (g_heap_base == 0) {
    g_heap_base = AllocPhysicalBlock(kHeapSize);
    if (g_heap_base == 0) {
      REX_ERROR(rex::LogGpu(), "Record heap: reserving {} bytes failed", kHeapSize);
      return false;
    }
  }
  g_heap = o1heapInit(guest::Memory().Translate(g_heap_base, kHeapSize), kHeapSize);
  if (g_heap == nullptr) {
    REX_ERROR(rex::LogGpu(), "Record heap: o1heapInit failed");
    return false;
  }
  return true;
}

void* AllocRaw(uint32_t bytes) {
  std::lock_guard lock(g_heap_mutex);
  if (g_heap == nullptr) {
    REX_ERROR(rex::LogGpu(), "Record heap used before Init");
    return nullptr;
  }
  // o1heap answers null for a size of 0, which would look like exhaustion, so an empty request
  // takes one byte.
  void* block = o1heapAllocate(g_heap, bytes > 1 ? bytes : 1);
  if (block == nullptr) {
    if (!g_reported_exhausted) {
      g_reported_exhausted = true;
      REX_ERROR(rex::LogGpu(), "Record heap exhausted ({} bytes requested)", bytes);
    }
    return nullptr;
  }
  g_live.insert(block);
  return block;
}

void FreeRaw(void* block) {
  if (block == nullptr) return;
  std::lock_guard lock(g_heap_mutex);
  // Only blocks of this heap, once: a foreign or twice-freed pointer would
  // corrupt the allocator.
  if (g_heap == nullptr || g_live.erase(block) == 0) return;
  o1heapFree(g_heap, block);
}

bool OwnsRaw(const void* block) {
  if (block == nullptr) return false;
  std::lock_guard lock(g_heap_mutex);
  return g_live.count(block) != 0;
}

bool InHeap(uint32_t guest_address) {
  std::lock_guard lock(g_heap_mutex);
  // The first comparison keeps the subtraction from wrapping; the subtraction avoids forming the
  // heap's end, which could overflow 32 bits.
  return g_heap != nullptr && guest_address >= g_heap_base && guest_address - g_heap_base < kHeapSize;
}

bool IsFreedBlock(uint32_t guest_address) {
  std::lock_guard lock(g_heap_mutex);
  if (g_heap == nullptr || guest_address < g_heap_base || guest_address - g_heap_base >= kHeapSize) return false;
  // The live set holds host pointers to block starts, so the guest address is translated first. An
  // address inside a live block, or one not yet handed out, also counts as freed here.
  return g_live.count(guest::Memory().Translate(guest_address, 1)) == 0;
}

uint32_t HeapBaseForTesting() {
  std::lock_guard lock(g_heap_mutex);
  return g_heap_base;
}

void Register(uint32_t guest_address, RecordKind kind) {
  std::unique_lock lock(g_registry_mutex);
  // Registering an address again replaces its kind.
  g_registry[guest_address] = kind;
}

void Unregister(uint32_t guest_address) {
  std::unique_lock lock(g_registry_mutex);
  g_registry.erase(guest_address);
  // Raised after the erase and under the lock, even if nothing was registered, so a reader that
  // kept a Lookup result can see that it may be stale.
  g_generation.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t Generation() { return g_generation.load(std::memory_order_acquire); }

bool Lookup(uint32_t guest_address, RecordKind* kind) {
  std::shared_lock lock(g_registry_mutex);
  auto it = g_registry.find(guest_address);
  if (it == g_registry.end()) return false;
  // On a miss the output is left untouched; a null kind asks only whether the address is
  // registered.
  if (kind) *kind = it->second;
  return true;
}

void ResetForTesting() {
  std::lock_guard lock(g_heap_mutex);
  g_heap_base = 0;
  g_heap = nullptr;
  g_reported_exhausted = false;
  g_live.clear();
  // Taken after the heap mutex; code that ever needs both must keep this order to avoid a
  // deadlock.
  std::unique_lock rlock(g_registry_mutex);
  g_registry.clear();
}

}  // namespace records

}  // namespace norvi::gpu
