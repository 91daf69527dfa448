// Boolean specialisation pass: every BOOL_BIT(n) test becomes
// a SPIR-V specialisation constant g_quelmBool<n> (id 1000 + n, default 2 =
// read BOOL_BIT at run time). Any thread may run it on its own text; the
// counters are process-wide atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quelm_bool_spec {

inline constexpr uint32_t kFirstConstantId = 1000;

extern std::atomic<uint64_t> g_constants;  // specialisation constants emitted
extern std::atomic<uint64_t> g_shaders;    // shaders given at least one

// Rewrites `hlsl` in place; returns the number of distinct indices
// specialised (0 when nothing changed, or QUELM_NORVI_BOOL_SPEC starts
// with "0").
uint64_t Specialise(std::string& hlsl);

}  // namespace quelm_bool_spec
