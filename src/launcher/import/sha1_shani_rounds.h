// SHA-1 compression in the data flow of the x86 SHA extensions, written
// over a set of operations: the real instructions in sha1_x86.cpp, and a
// software model of them in the tests, so that the schedule is checked
// on any CPU.
//
// Ops provides: a 128-bit value type V; Load (16 message bytes as four
// big-endian words, word 0 in the top lane); LoadState / StoreState (the
// five words, A in the top lane of ABCD); SetE / ExtractE (E in the top
// lane); Add, Xor; NextE, Msg1, Msg2 and Rnds4<F>, the four instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace morvex::launcher::sha1_detail {

template <class Ops>
struct ShaNiRounds {
  using V = typename Ops::V;

  // Four rounds of group j (rounds 4j..4j+3), with the schedule of the
  // groups ahead interleaved. m[j % 4] holds words 4j..4j+3;
  // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) is built as
  // Msg2(Msg1(M[j-4], M[j-3]) ^ M[j-2], M[j-1]) over three groups.
  template <int J>
  static inline __attribute__((always_inline)) void Group(V& abcd, V& e0, V& e1, V* m) {
    V& cur = (J % 2 == 0) ? e0 : e1;
    V& next = (J % 2 == 0) ? e1 : e0;
    if constexpr (J == 0) {
      cur = Ops::Add(cur, m[0]);
    } else {
      cur = Ops::NextE(cur, m[J % 4]);
    }
    next = abcd;
    if constexpr (J >= 3 && J <= 18) m[(J + 1) % 4] = Ops::Msg2(m[(J + 1) % 4], m[J % 4]);
    abcd = Ops::template Rnds4<J / 5>(abcd, cur);
    if constexpr (J >= 1 && J <= 16) m[(J + 3) % 4] = Ops::Msg1(m[(J + 3) % 4], m[J % 4]);
    if constexpr (J >= 2 && J <= 17) m[(J + 2) % 4] = Ops::Xor(m[(J + 2) % 4], m[J % 4]);
  }

  template <int... J>
  static inline __attribute__((always_inline)) void Groups(V& abcd, V& e0, V& e1, V* m,
                                                           std::integer_sequence<int, J...>) {
    (Group<J>(abcd, e0, e1, m), ...);
  }

  static void Compress(uint32_t state[5], const uint8_t* data, size_t blocks) {
    V abcd = Ops::LoadState(state);
    V e0 = Ops::SetE(state[4]);
    for (; blocks != 0; --blocks, data += 64) {
      const V abcd_save = abcd;
      const V e0_save = e0;
      V e1 = e0;
      V m[4];
      for (int i = 0; i < 4; ++i) m[i] = Ops::Load(data + 16 * i);
      Groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
      // Group 19 left A of its start in e0: the E of the next block.
      e0 = Ops::NextE(e0, e0_save);
      abcd = Ops::Add(abcd, abcd_save);
    }
    Ops::StoreState(state, abcd);
    state[4] = Ops::ExtractE(e0);
  }
};

}  // namespace morvex::launcher::sha1_detail
