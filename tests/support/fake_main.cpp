// Stands in for the main program's two entry exports in the mode-module
// tests. Built twice: with both exports, and without MorvexNorviCallWithFree.
#include "fake_main.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Mode modules call these exports as if they were the main program's, and the calls are recorded
// as events for the test to read. MorvexNorviEntries hands out a table of 45 generated functions,
// and each records its own slot with the context and base it was given. The test sets the answers
// through atomics, while the event list is guarded by a mutex, so modules may call from several
// threads.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::vector<FakeMainEvent> g_events;  // guarded by g_mutex
std::atomic<int32_t> g_count{45};
std::atomic<bool> g_table_on{true};
std::atomic<int> g_delay_ms{0};
std::atomic<int> g_entries_calls{0};
std::atomic<bool> g_quiet{false};

// The quiet check comes before the lock, so a silenced call costs one relaxed load.
void Record(FakeMainEvent e) {
  if (g_quiet.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(e);
}

// The function type carries no slot argument, so each slot needs its own instantiation with the
// number built in.
template <uint32_t N>
void Entry(PPCContext& ctx, uint8_t* base) {
  Record({'E', N, &ctx, base, nullptr});
}

template <std::size_t... I>
constexpr auto MakeTable(std::index_sequence<I...>) {
  // The pack runs from 0 to 44 in order, so index 7 holds Entry<7> and the recorded slot equals
  // the table index.
  return std::array<PPCFunc*, sizeof...(I)>{&Entry<I>...};
}

constexpr std::array<PPCFunc*, 45> kTable = MakeTable(std::make_index_sequence<45>());

}  // namespace

FAKE_EXPORT PPCFunc* const* MorvexNorviEntries(int32_t* count) {
  g_entries_calls.fetch_add(1);
  // The call is counted before this pause, so a test can see that a caller has arrived while it is
  // still waiting.
  if (const int ms = g_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (count != nullptr) *count = g_count.load();
  return g_table_on.load() ? kTable.data() : nullptr;
}

#ifndef FAKE_MAIN_NO_CALL_WITH_FREE
// Notes the call and runs the free routine once, so the test sees whose it is.
FAKE_EXPORT void MorvexNorviCallWithFree(uint32_t slot, PPCContext& ctx, uint8_t* base, PPCFunc* free_routine) {
  Record({'W', slot, &ctx, base, free_routine});
  if (free_routine != nullptr && !g_quiet.load(std::memory_order_relaxed)) free_routine(ctx, base);
}
#endif

FAKE_EXPORT void FakeMainConfigure(int32_t count, int table_on, int delay_ms) {
  // The announced count is independent of the table's real 45 entries, so a test can report a
  // mismatch.
  g_count = count;
  g_table_on = table_on != 0;
  g_delay_ms = delay_ms;
}

FAKE_EXPORT int FakeMainEventCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_events.size());
}

FAKE_EXPORT FakeMainEvent FakeMainEventAt(int i) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events.at(static_cast<std::size_t>(i));
}

FAKE_EXPORT void FakeMainReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
}

FAKE_EXPORT int FakeMainEntriesCalls() { return g_entries_calls.load(); }

FAKE_EXPORT void FakeMainQuiet(int quiet) { g_quiet = quiet != 0; }
