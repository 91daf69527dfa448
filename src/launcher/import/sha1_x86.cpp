// SHA-1 compression on the x86 SHA extensions (SHA-NI), chosen at run time.
#include "launcher/import/sha1.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

// Everything below may use the SHA and SSE4.1 instructions; only CPUs that
// report them run it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sha,sse4.1,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sha,sse4.1,ssse3")
#endif

#include "launcher/import/sha1_shani_rounds.h"

namespace morvex::launcher::sha1_detail {
namespace {

struct IntelOps {
  using V = __m128i;
  static V Load(const uint8_t* p) {
    // The mask's lowest byte is 0x0f, so the shuffle reverses all 16 bytes. Message bytes 0 to 3
    // land in the top lane with byte 0 most significant, which gives the big-endian word and the
    // lane order in one step.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
  }
  static V LoadState(const uint32_t* s) {
    // 0x1B reverses the four lanes, so s[0] (A) moves to the top. StoreState uses the same
    // constant because the reversal is its own inverse.
    return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0x1B);
  }
  static void StoreState(uint32_t* s, V abcd) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_shuffle_epi32(abcd, 0x1B));
  }
  static V SetE(uint32_t e) { return _mm_set_epi32(static_cast<int>(e), 0, 0, 0); }
  static uint32_t ExtractE(V e) { return static_cast<uint32_t>(_mm_extract_epi32(e, 3)); }
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V NextE(V a, V b) { return _mm_sha1nexte_epu32(a, b); }
  static V Msg1(V a, V b) { return _mm_sha1msg1_epu32(a, b); }
  static V Msg2(V a, V b) { return _mm_sha1msg2_epu32(a, b); }
  template <int F>
  static V Rnds4(V abcd, V e) {
    // The instruction takes F as an immediate, so it has to be a template argument; the caller
    // passes J / 5, which makes groups 0 to 4 use 0 and groups 15 to 19 use 3.
    return _mm_sha1rnds4_epu32(abcd, e, F);
  }
};

}  // namespace

// Call this after CpuHasShaNi has returned true. It reads 64 * blocks bytes and adds no padding;
// with zero blocks the state is stored back unchanged.
void CompressShaNi(uint32_t state[5], const uint8_t* data, size_t blocks) {
  ShaNiRounds<IntelOps>::Compress(state, data, blocks);
}

}  // namespace morvex::launcher::sha1_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace morvex::launcher::sha1_detail {

bool CpuHasShaNi() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 7 must exist before it is queried, as a CPU without it may answer with unrelated bits.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool sha = (ebx & (1u << 29)) != 0;
  // This query overwrites ebx, so the SHA bit is taken out first.
  __cpuid(1, eax, ebx, ecx, edx);
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  return sha && ssse3 && sse41;
}

}  // namespace morvex::launcher::sha1_detail

#endif  // __x86_64__
