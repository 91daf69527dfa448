/*
 * Lets a test fix what the stubbed latch answers and count its decisions.
 */
#pragma once

#include "latch.h"

namespace norvi::gpu::testing {
extern bool g_latch_decision;
extern int g_latch_decisions;
}  // namespace norvi::gpu::testing
