// A fake main program for the mode-module tests: the two entry exports with
// behaviour the test sets, and a record of what the modules called.
#pragma once

#include <cstdint>

#include "rex/ppc/context.h"

struct FakeMainEvent {
  char kind;                    // 'E' hook entry, 'W' call with free routine
  uint32_t slot;
  const PPCContext* ctx;
  const uint8_t* base;
  PPCFunc* free_routine;        // 'W' only
};

extern "C" {
// What MorvexNorviEntries answers: the count it writes, whether it hands out
// the table (the renderer on), and a pause before answering (races).
void FakeMainConfigure(int32_t count, int table_on, int delay_ms);
// The events since the last reset (which keeps the call count), oldest
// first; thread-safe.
int FakeMainEventCount();
FakeMainEvent FakeMainEventAt(int i);
void FakeMainReset();
// How often MorvexNorviEntries was called in this process.
int FakeMainEntriesCalls();
// Stops recording events (the benchmark's steady state).
void FakeMainQuiet(int quiet);
}
