// SHA-1 of eight 4096-byte messages at once, one per 32-bit AVX2 lane: the
// plain algorithm on vectors, for CPUs without the SHA instructions.
#include "launcher/import/sha1.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

// Enables AVX2 for the marked functions alone, so the rest of the file still runs on CPUs without
// it. Hash4096x8Avx2 may be called only after CpuHasAvx2 returned true.
#define MORVEX_AVX2_TARGET __attribute__((target("avx2")))

namespace morvex::launcher::sha1_detail {
namespace {

MORVEX_AVX2_TARGET inline __m256i Rol(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// rows[l] holds eight words of lane l; afterwards rows[t] holds word t of
// every lane.
MORVEX_AVX2_TARGET inline void Transpose8(__m256i r[8]) {
  // Interleaving works within each 128-bit half: t0 holds words 0 and 1 of rows 0 and 1 in its low
  // half, and words 4 and 5 in its high half.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Pairs of rows become groups of four: u0 has word 0 of rows 0 to 3 below and word 4 of the same
  // rows above.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the two low halves, giving words 0 to 3 of all eight rows; 0x31 further down joins
  // the high halves for words 4 to 7.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

struct State {
  __m256i a, b, c, d, e;
};

// One step for all eight lanes. The caller computes `f` from b, c and d before they are shifted
// here. From step 16 on, the schedule word overwrites its slot in `w`.
MORVEX_AVX2_TARGET inline void Step(State& s, __m256i* w, int t, __m256i f, uint32_t k) {
  if (t >= 16) {
    w[t & 15] = Rol(_mm256_xor_si256(_mm256_xor_si256(w[(t + 13) & 15], w[(t + 8) & 15]),
                                     _mm256_xor_si256(w[(t + 2) & 15], w[t & 15])),
                    1);
  }
  // Built before the shift below, which overwrites the old `a` and `e` it needs.
  const __m256i temp = _mm256_add_epi32(
      _mm256_add_epi32(Rol(s.a, 5), f),
      _mm256_add_epi32(_mm256_add_epi32(s.e, _mm256_set1_epi32(static_cast<int>(k))), w[t & 15]));
  s.e = s.d;
  s.d = s.c;
  s.c = Rol(s.b, 30);
  s.b = s.a;
  s.a = temp;
}

// Destroys `w` as it expands the schedule, so the caller has to refill all sixteen words before
// each call.
MORVEX_AVX2_TARGET inline void Compress(__m256i h[5], __m256i w[16]) {
  State s{h[0], h[1], h[2], h[3], h[4]};
  for (int t = 0; t < 20; ++t) {
    Step(s, w, t, _mm256_xor_si256(s.d, _mm256_and_si256(s.b, _mm256_xor_si256(s.c, s.d))),
         0x5A827999u);
  }
  for (int t = 20; t < 40; ++t) {
    Step(s, w, t, _mm256_xor_si256(_mm256_xor_si256(s.b, s.c), s.d), 0x6ED9EBA1u);
  }
  for (int t = 40; t < 60; ++t) {
    Step(s, w, t,
         _mm256_or_si256(_mm256_and_si256(s.b, s.c),
                         _mm256_and_si256(s.d, _mm256_or_si256(s.b, s.c))),
         0x8F1BBCDCu);
  }
  for (int t = 60; t < 80; ++t) {
    Step(s, w, t, _mm256_xor_si256(_mm256_xor_si256(s.b, s.c), s.d), 0xCA62C1D6u);
  }
  h[0] = _mm256_add_epi32(h[0], s.a);
  h[1] = _mm256_add_epi32(h[1], s.b);
  h[2] = _mm256_add_epi32(h[2], s.c);
  h[3] = _mm256_add_epi32(h[3], s.d);
  h[4] = _mm256_add_epi32(h[4], s.e);
}

}  // namespace

MORVEX_AVX2_TARGET void Hash4096x8Avx2(const uint8_t* data, Sha1Digest* digests) {
  constexpr size_t kMessage = 4096;
  // Byte order within each 32-bit word: big-endian words.
  const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12,
                                       13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  // Each lane starts from the same standard SHA-1 state; the lanes differ only in the message
  // words they load.
  __m256i h[5] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xEFCDAB89u)),
                  _mm256_set1_epi32(static_cast<int>(0x98BADCFEu)), _mm256_set1_epi32(0x10325476),
                  _mm256_set1_epi32(static_cast<int>(0xC3D2E1F0u))};
  __m256i w[16];
  for (size_t block = 0; block < kMessage / 64; ++block) {
    for (int half = 0; half < 2; ++half) {
      __m256i rows[8];
      for (int lane = 0; lane < 8; ++lane) {
        // Loads half a block, eight words, from each message. Lane 2, block 1, half 1 starts at
        // byte 8192 + 64 + 32 = 8288. The load is unaligned, so `data` needs no alignment.
        rows[lane] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(data + lane * kMessage + block * 64 + half * 32));
      }
      Transpose8(rows);
      // Swapping after the transpose works because the transpose moves whole words and leaves the
      // bytes inside them in order.
      for (int t = 0; t < 8; ++t) w[half * 8 + t] = _mm256_shuffle_epi8(rows[t], swap);
    }
    Compress(h, w);
  }
  // The padding block of a 4096-byte message: 0x80, zeros, 32768 bits.
  w[0] = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  // 4096 is a multiple of 64, so the padding fills a block of its own. Word 14, the upper half of
  // the bit count, is zero because 32768 fits in word 15.
  for (int t = 1; t < 15; ++t) w[t] = _mm256_setzero_si256();
  w[15] = _mm256_set1_epi32(static_cast<int>(kMessage * 8));
  Compress(h, w);

  // Vector i holds word i of eight digests, so the store gives words[word][lane] and the loop
  // below gathers each digest across the rows.
  alignas(32) uint32_t words[5][8];
  for (int i = 0; i < 5; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), h[i]);
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 5; ++i) {
      const uint32_t v = words[i][lane];
      digests[lane][4 * i + 0] = static_cast<uint8_t>(v >> 24);
      digests[lane][4 * i + 1] = static_cast<uint8_t>(v >> 16);
      digests[lane][4 * i + 2] = static_cast<uint8_t>(v >> 8);
      digests[lane][4 * i + 3] = static_cast<uint8_t>(v);
    }
  }
}

bool CpuHasAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 7 carries the AVX2 bit, so a CPU that does not report that leaf is ruled out before it is
  // queried.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  // OSXSAVE must be confirmed before xgetbv, which is an invalid instruction when the system has
  // not enabled it.
  if (!osxsave || !avx) return false;
  // The OS saves the YMM registers.
  uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // Bits 1 and 2 stand for the XMM and YMM state; both must be set, so a value of 0x3 fails and
  // 0x7 passes.
  if ((xcr0_lo & 0x6) != 0x6) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & (1u << 5)) != 0;
}

}  // namespace morvex::launcher::sha1_detail

#endif  // __x86_64__
