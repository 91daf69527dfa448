// SHA-1 compression on the Armv8 SHA-1 instructions. Built where the
// compiler targets them (every Apple silicon Mac does), so no run-time
// test is needed.
#include "launcher/import/sha1.h"

#if defined(__aarch64__) && (defined(__ARM_FEATURE_SHA2) || defined(__ARM_FEATURE_CRYPTO))

#include <arm_neon.h>

#include <utility>

namespace morvex::launcher::sha1_detail {
namespace {

constexpr uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

struct State {
  uint32x4_t abcd;
  uint32_t e[2];     // the E used by even and by odd groups
  uint32x4_t wk[2];  // words of the next two groups with their constant added
  uint32x4_t m[4];   // m[j % 4]: words 4j..4j+3
};

// Four rounds of group j, with the schedule ahead interleaved:
// M[j+4] = su1(su0(M[j], M[j+1], M[j+2]), M[j+3]) over two groups.
template <int J>
inline __attribute__((always_inline)) void Group(State& s) {
  s.e[(J + 1) % 2] = vsha1h_u32(vgetq_lane_u32(s.abcd, 0));
  if constexpr (J < 5) {
    s.abcd = vsha1cq_u32(s.abcd, s.e[J % 2], s.wk[J % 2]);
  } else if constexpr (J < 10 || J >= 15) {
    s.abcd = vsha1pq_u32(s.abcd, s.e[J % 2], s.wk[J % 2]);
  } else {
    s.abcd = vsha1mq_u32(s.abcd, s.e[J % 2], s.wk[J % 2]);
  }
  if constexpr (J + 2 <= 19) {
    s.wk[J % 2] = vaddq_u32(s.m[(J + 2) % 4], vdupq_n_u32(kK[(J + 2) / 5]));
  }
  if constexpr (J >= 1 && J + 3 <= 19) {
    s.m[(J + 3) % 4] = vsha1su1q_u32(s.m[(J + 3) % 4], s.m[(J + 2) % 4]);
  }
  if constexpr (J + 4 <= 19) {
    s.m[J % 4] = vsha1su0q_u32(s.m[J % 4], s.m[(J + 1) % 4], s.m[(J + 2) % 4]);
  }
}

template <int... J>
inline __attribute__((always_inline)) void Groups(State& s, std::integer_sequence<int, J...>) {
  (Group<J>(s), ...);
}

}  // namespace

void CompressArmSha1(uint32_t state[5], const uint8_t* data, size_t blocks) {
  State s;
  s.abcd = vld1q_u32(state);
  uint32_t e = state[4];
  for (; blocks != 0; --blocks, data += 64) {
    const uint32x4_t abcd_save = s.abcd;
    for (int i = 0; i < 4; ++i) {
      s.m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    }
    s.e[0] = e;
    s.wk[0] = vaddq_u32(s.m[0], vdupq_n_u32(kK[0]));
    s.wk[1] = vaddq_u32(s.m[1], vdupq_n_u32(kK[0]));
    Groups(s, std::make_integer_sequence<int, 20>{});
    // Group 19 left the next block's E in the even slot.
    e += s.e[0];
    s.abcd = vaddq_u32(s.abcd, abcd_save);
  }
  vst1q_u32(state, s.abcd);
  state[4] = e;
}

}  // namespace morvex::launcher::sha1_detail

#endif
