/*
 * Computes SHA-1 digests, for a stream through Update and Finish or for many 4096-byte messages
 * through Hash4096. Input passes through a 64-byte buffer only where it does not fill whole
 * blocks, and each block goes to the compression function that Active picked for this CPU. Between
 * calls the buffer holds fewer than 64 bytes.
 */
#include "launcher/import/sha1.h"

#include <cstring>

#include "util/byte_order.h"

namespace morvex::launcher {
namespace {

// `n` must lie in 1..31; a shift by 32 would be undefined.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

using morvex::util::LoadBE32;

}  // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

// The 80 steps over a 16-word rolling schedule, fully unrolled.
void Sha1::CompressPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

// Sixteen words are enough because step t needs only words t-3, t-8, t-14 and t-16. At t = 16
// these are w[13], w[8], w[2] and w[0], and the new word replaces w[0].
#define MORVEX_SHA1_W(t) \
  (w[(t)&15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Changes only `e` and `b`. The shift of the five variables is done by renaming: the next step
// passes them rotated by one place.
#define MORVEX_SHA1_STEP(wt, f, k, a, b, c, d, e) \
  do {                                             \
    e += Rol(a, 5) + (f) + (k) + (wt);             \
    b = Rol(b, 30);                                \
  } while (0)
#define MORVEX_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MORVEX_F2(b, c, d) ((b) ^ (c) ^ (d))
#define MORVEX_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define MORVEX_R0(a, b, c, d, e, t) \
  MORVEX_SHA1_STEP(w[t], MORVEX_F1(b, c, d), 0x5A827999u, a, b, c, d, e)
#define MORVEX_R1(a, b, c, d, e, t) \
  MORVEX_SHA1_STEP(MORVEX_SHA1_W(t), MORVEX_F1(b, c, d), 0x5A827999u, a, b, c, d, e)
#define MORVEX_R2(a, b, c, d, e, t) \
  MORVEX_SHA1_STEP(MORVEX_SHA1_W(t), MORVEX_F2(b, c, d), 0x6ED9EBA1u, a, b, c, d, e)
#define MORVEX_R3(a, b, c, d, e, t) \
  MORVEX_SHA1_STEP(MORVEX_SHA1_W(t), MORVEX_F3(b, c, d), 0x8F1BBCDCu, a, b, c, d, e)
#define MORVEX_R4(a, b, c, d, e, t) \
  MORVEX_SHA1_STEP(MORVEX_SHA1_W(t), MORVEX_F2(b, c, d), 0xCA62C1D6u, a, b, c, d, e)
// After five steps the names are back in their first order, so groups of five can follow each
// other directly.
#define MORVEX_FIVE(R, t)      \
  R(a, b, c, d, e, (t) + 0);   \
  R(e, a, b, c, d, (t) + 1);   \
  R(d, e, a, b, c, (t) + 2);   \
  R(c, d, e, a, b, (t) + 3);   \
  R(b, c, d, e, a, (t) + 4)

    MORVEX_FIVE(MORVEX_R0, 0);
    MORVEX_FIVE(MORVEX_R0, 5);
    MORVEX_FIVE(MORVEX_R0, 10);
    // Steps 15 to 19 are written singly because the word source changes inside the group: step 15
    // still reads a loaded word, while step 16 is the first to need the schedule.
    MORVEX_R0(a, b, c, d, e, 15);
    MORVEX_R1(e, a, b, c, d, 16);
    MORVEX_R1(d, e, a, b, c, 17);
    MORVEX_R1(c, d, e, a, b, 18);
    MORVEX_R1(b, c, d, e, a, 19);
    MORVEX_FIVE(MORVEX_R2, 20);
    MORVEX_FIVE(MORVEX_R2, 25);
    MORVEX_FIVE(MORVEX_R2, 30);
    MORVEX_FIVE(MORVEX_R2, 35);
    MORVEX_FIVE(MORVEX_R3, 40);
    MORVEX_FIVE(MORVEX_R3, 45);
    MORVEX_FIVE(MORVEX_R3, 50);
    MORVEX_FIVE(MORVEX_R3, 55);
    MORVEX_FIVE(MORVEX_R4, 60);
    MORVEX_FIVE(MORVEX_R4, 65);
    MORVEX_FIVE(MORVEX_R4, 70);
    MORVEX_FIVE(MORVEX_R4, 75);

#undef MORVEX_FIVE
#undef MORVEX_R4
#undef MORVEX_R3
#undef MORVEX_R2
#undef MORVEX_R1
#undef MORVEX_R0
#undef MORVEX_F3
#undef MORVEX_F2
#undef MORVEX_F1
#undef MORVEX_SHA1_STEP
#undef MORVEX_SHA1_W

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

Sha1::CompressFn Sha1::CompressHardware() {
#if defined(__x86_64__)
  if (sha1_detail::CpuHasShaNi()) return &sha1_detail::CompressShaNi;
#elif defined(__aarch64__) && (defined(__ARM_FEATURE_SHA2) || defined(__ARM_FEATURE_CRYPTO))
  return &sha1_detail::CompressArmSha1;
#endif
  return nullptr;
}

Sha1::CompressFn Sha1::Active() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const CompressFn chosen = [] {
    CompressFn hw = CompressHardware();
    return hw != nullptr ? hw : &CompressPortable;
  }();
  return chosen;
}

void Sha1::Block(const uint8_t* block) { Active()(state_, block, 1); }

void Sha1::Update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes_ += length;
  if (buffered_ != 0) {
    // With 60 bytes buffered and 100 coming in, 4 complete the block, 64 are compressed straight
    // from the input and 32 stay buffered.
    const size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < 64) return;
    Active()(state_, buffer_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the input: the same result as buffering
  // each, without the copy.
  if (length >= 64) {
    Active()(state_, p, length / 64);
    p += length & ~size_t{63};
    length &= 63;
  }
  std::memcpy(buffer_, p, length);
  buffered_ = length;
}

Sha1Digest Sha1::Finish() {
  // Taken before padding, because the Update calls below also add to bytes_.
  const uint64_t bits = bytes_ * 8;
  static const uint8_t kPad[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 3 bytes buffered the pad
  // is 53; with 60 it is also 60 and runs into a second block. The longest pad, at 56 buffered, is
  // 64 bytes, the size of kPad.
  const size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  Update(kPad, pad);
  uint8_t length_be[8];
  for (int i = 0; i < 8; ++i) length_be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(length_be, 8);
  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) {
    digest[4 * i + 0] = static_cast<uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  return digest;
}

Sha1Digest Sha1::Hash(const void* data, size_t length) {
  Sha1 sha;
  sha.Update(data, length);
  return sha.Finish();
}

void Sha1::Hash4096(const uint8_t* data, size_t count, Sha1Digest* digests) {
#if defined(__x86_64__)
  static const bool eight_lanes = CompressHardware() == nullptr && sha1_detail::CpuHasAvx2();
  if (eight_lanes) {
    for (; count >= 8; count -= 8, data += 8 * 4096, digests += 8) {
      sha1_detail::Hash4096x8Avx2(data, digests);
    }
  }
#endif
  // Takes what the lanes left over: of 19 messages, 16 go through in two rounds and 3 are hashed
  // here.
  for (size_t i = 0; i < count; ++i) digests[i] = Hash(data + 4096 * i, 4096);
}

}  // namespace morvex::launcher
