/*
 * Checks SHA-1 at three levels: the bare compression functions, the class that buffers its input,
 * and the batch hash of 4096-byte messages. Published vectors and OpenSSL supply the expected
 * digests. DigestWith pads a message itself and feeds it to one compression function, so a failure
 * there can't come from the class's buffering. Implementations lists the functions this machine
 * can run, and the shared tests loop over it. ModelOps replaces the processor's SHA instructions
 * with plain code, so the round schedule written for them is tested on CPUs that lack them.
 */
#include "launcher/import/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace morvex::launcher {
namespace {

std::string Hex(const Sha1Digest& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Runs a whole message through one compression function, padding by hand,
// so each implementation is checked on its own.
Sha1Digest DigestWith(Sha1::CompressFn compress, const std::string& message) {
  // The initial state SHA-1 prescribes; the compression function updates it in place.
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string padded = message;
  padded.push_back('\x80');
  while (padded.size() % 64 != 56) padded.push_back('\0');
  // The length goes last, in bits, as eight big-endian bytes. For "abc" that is 3 bytes, the 0x80
  // marker, 52 zeros and 8 length bytes, one block of 64. A 56-byte message has no room left for
  // the length and takes two blocks.
  const uint64_t bits = uint64_t{message.size()} * 8;
  for (int i = 7; i >= 0; --i) padded.push_back(static_cast<char>(bits >> (8 * i)));
  compress(h, reinterpret_cast<const uint8_t*>(padded.data()), padded.size() / 64);
  Sha1Digest d;
  // Writes each state word with its high byte first: byte 5, for example, is h[1] >> 16.
  for (int i = 0; i < 20; ++i) d[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return d;
}

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180 examples, plus the empty message.
const std::vector<Vector>& FipsVectors() {
  // Static, so the million-byte message is built once and the returned reference stays valid.
  static const std::vector<Vector> kVectors = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return kVectors;
}

struct Impl {
  const char* name;
  Sha1::CompressFn fn;
};

// Where there is no hardware path only the portable code is listed, so loops over this list pass
// without having tested the other.
std::vector<Impl> Implementations() {
  std::vector<Impl> impls = {{"portable", &Sha1::CompressPortable}};
  if (Sha1::CompressHardware() != nullptr) impls.push_back({"hardware", Sha1::CompressHardware()});
  return impls;
}

TEST(Sha1, FipsVectorsThroughTheClass) {
  for (const Vector& v : FipsVectors()) {
    EXPECT_EQ(v.digest, Hex(Sha1::Hash(v.message.data(), v.message.size())))
        << v.message.size() << " bytes";
  }
}

TEST(Sha1, FipsVectorsForEachImplementation) {
  for (const Impl& impl : Implementations()) {
    for (const Vector& v : FipsVectors()) {
      EXPECT_EQ(v.digest, Hex(DigestWith(impl.fn, v.message)))
          << impl.name << ", " << v.message.size() << " bytes";
    }
  }
}

// What the kernel reports for this CPU: the flags (x86) or features (Arm)
// line of /proc/cpuinfo, read apart from the code's own detection.
[[maybe_unused]] bool CpuReports(const std::vector<std::string>& needed) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Matches the start of the line only. The file repeats this line for each processor, and the
    // first one found decides.
    if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    // Whole words are compared, so a longer name that merely contains a wanted one doesn't count.
    std::set<std::string> have;
    for (std::string w; words >> w;) have.insert(w);
    for (const std::string& n : needed) {
      if (have.count(n) == 0) return false;
    }
    return true;
  }
  return false;
}

TEST(Sha1, HardwarePathIsPresentWhereRequired) {
#if defined(__x86_64__)
  // All three are required: a CPU missing any of them is expected to have no hardware path.
  const bool has_sha = CpuReports({"sha_ni", "ssse3", "sse4_1"});
#elif defined(__aarch64__) && defined(__APPLE__)
  int feat = 0;
  size_t feat_size = sizeof(feat);
  // A failed query counts as the feature being absent.
  const bool has_sha = sysctlbyname("hw.optional.arm.FEAT_SHA1", &feat, &feat_size, nullptr, 0) == 0 && feat != 0;
#elif defined(__aarch64__)
  const bool has_sha = CpuReports({"sha1"});
#else
  const bool has_sha = false;
#endif
  // Checked in both directions. If detection wrongly returned null, the other tests would quietly
  // run the portable code alone and still pass.
  if (has_sha) {
    ASSERT_NE(nullptr, Sha1::CompressHardware());
    EXPECT_EQ(Sha1::CompressHardware(), Sha1::Active());
  } else {
    EXPECT_EQ(nullptr, Sha1::CompressHardware());
    EXPECT_NE(nullptr, Sha1::Active());
  }
}

TEST(Sha1, ImplementationsAgreeWithOpenSslOnRandomSizes) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    // Each size from 0 to 129 occurs once, which covers the padding edges at 55/56, 63/64 and
    // 119/120 bytes. The remaining rounds take random sizes below 20000.
    const size_t size = round < 130 ? static_cast<size_t>(round) : rng() % 20000;
    std::string message(size, '\0');
    for (char& c : message) c = static_cast<char>(rng());
    uint8_t want[20];
    ::SHA1(reinterpret_cast<const uint8_t*>(message.data()), message.size(), want);
    const Sha1Digest want_digest = [&] {
      Sha1Digest d;
      std::memcpy(d.data(), want, 20);
      return d;
    }();
    for (const Impl& impl : Implementations()) {
      EXPECT_EQ(Hex(want_digest), Hex(DigestWith(impl.fn, message))) << impl.name << " " << size;
    }
    // The class, fed in uneven pieces, buffers across block boundaries.
    Sha1 sha;
    size_t at = 0;
    while (at < message.size()) {
      // Pieces run from 0 to 149 bytes, so some are empty and some span more than two blocks.
      const size_t piece = std::min<size_t>(rng() % 150, message.size() - at);
      sha.Update(message.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(Hex(want_digest), Hex(sha.Finish())) << size;
  }
}

TEST(Sha1, BlockCompressesOneBlockIntoTheState) {
  // "abc" padded by hand is one block; Block then Finish of nothing more
  // would pad again, so compare the chaining words through a second path.
  std::string block = "abc";
  block.push_back('\x80');
  block.resize(63, '\0');
  // The last length byte: 3 bytes are 24 bits, 0x18. The seven length bytes before it are among
  // the zeros that resize added.
  block.push_back('\x18');
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  Sha1::CompressPortable(h, reinterpret_cast<const uint8_t*>(block.data()), 1);
  // The first and last words of the published digest of "abc".
  EXPECT_EQ(0xa9993e36u, h[0]);
  EXPECT_EQ(0x9cd0d89du, h[4]);
}

}  // namespace
}  // namespace morvex::launcher

namespace morvex::launcher {
namespace {

// Many 4096-byte messages at once, through whichever path this CPU takes,
// and the eight-lane path directly where the CPU has it.
TEST(Sha1, Hash4096MatchesOpenSslForEveryCount) {
  std::mt19937 rng(99);
  // 21 messages are two groups of eight and five left over.
  std::vector<uint8_t> data(21 * 4096);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  std::vector<Sha1Digest> want(21);
  for (size_t i = 0; i < want.size(); ++i) ::SHA1(data.data() + 4096 * i, 4096, want[i].data());
  // Covers nothing at all, one short of a group of eight, exact groups, and groups with a
  // remainder.
  for (size_t count : {0u, 1u, 7u, 8u, 9u, 16u, 21u}) {
    std::vector<Sha1Digest> got(count);
    Sha1::Hash4096(data.data(), count, got.data());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(Hex(want[i]), Hex(got[i])) << count << "/" << i;
  }
#if defined(__x86_64__)
  // Leaves the test at this point; the counts above have already been checked.
  if (!sha1_detail::CpuHasAvx2()) GTEST_SKIP() << "no AVX2 here";
  Sha1Digest lanes[8];
  // Starts at message 3, so lane i has to match want[3 + i], which also catches lanes stored in
  // the wrong order.
  sha1_detail::Hash4096x8Avx2(data.data() + 4096 * 3, lanes);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Hex(want[3 + i]), Hex(lanes[i])) << i;
#endif
}

}  // namespace
}  // namespace morvex::launcher

#include "launcher/import/sha1_shani_rounds.h"

namespace morvex::launcher {
namespace {

// A software model of the SHA extensions, instruction by instruction as the
// processor manuals define them; lane 3 is bits 127:96.
struct ModelOps {
  struct V {
    uint32_t l[4];
  };
  static uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  static uint32_t Be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  // The earliest message word goes to the highest lane, so lanes run opposite to the order in
  // memory.
  static V Load(const uint8_t* p) { return {{Be(p + 12), Be(p + 8), Be(p + 4), Be(p)}}; }
  // Puts A in lane 3 and D in lane 0. E doesn't fit and travels in a vector of its own.
  static V LoadState(const uint32_t* s) { return {{s[3], s[2], s[1], s[0]}}; }
  static void StoreState(uint32_t* s, V v) {
    for (int k = 0; k < 4; ++k) s[k] = v.l[3 - k];
  }
  static V SetE(uint32_t e) { return {{0, 0, 0, e}}; }
  static uint32_t ExtractE(V v) { return v.l[3]; }
  static V Add(V a, V b) {
    for (int k = 0; k < 4; ++k) a.l[k] += b.l[k];
    return a;
  }
  static V Xor(V a, V b) {
    for (int k = 0; k < 4; ++k) a.l[k] ^= b.l[k];
    return a;
  }
  // After four rounds E is the A from before them, rotated left by 30. It is added to the first of
  // the next four words; the other lanes pass through.
  static V NextE(V a, V b) {
    b.l[3] += Rol(a.l[3], 30);
    return b;
  }
  // The first part of the message schedule: W[t-16] ^ W[t-14] for the next four words, with w2 ^
  // w0 for W16 in lane 3.
  static V Msg1(V a, V b) {
    const uint32_t w0 = a.l[3], w1 = a.l[2], w2 = a.l[1], w3 = a.l[0], w4 = b.l[3], w5 = b.l[2];
    return {{w5 ^ w3, w4 ^ w2, w3 ^ w1, w2 ^ w0}};
  }
  // Finishes the schedule; a must already hold the Msg1 result combined with W[t-8]. W19 needs
  // W16, which is computed in this same call, so the order of these lines matters.
  static V Msg2(V a, V b) {
    const uint32_t w13 = b.l[2], w14 = b.l[1], w15 = b.l[0];
    const uint32_t w16 = Rol(a.l[3] ^ w13, 1);
    const uint32_t w17 = Rol(a.l[2] ^ w14, 1);
    const uint32_t w18 = Rol(a.l[1] ^ w15, 1);
    const uint32_t w19 = Rol(a.l[0] ^ w16, 1);
    return {{w19, w18, w17, w16}};
  }
  template <int F>
  static V Rnds4(V s1, V s2) {
    static constexpr uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    const auto f = [](uint32_t b, uint32_t c, uint32_t d) {
      // F picks the function for one stretch of twenty rounds, choose, parity, majority and parity
      // again, and indexes the matching constant.
      if constexpr (F == 0) return (b & c) ^ (~b & d);
      if constexpr (F == 1 || F == 3) return b ^ c ^ d;
      if constexpr (F == 2) return (b & c) ^ (b & d) ^ (c & d);
    };
    uint32_t a = s1.l[3], b = s1.l[2], c = s1.l[1], d = s1.l[0], e = 0;
    const uint32_t w[4] = {s2.l[3], s2.l[2], s2.l[1], s2.l[0]};
    for (int i = 0; i < 4; ++i) {
      // Round 0 takes E already added into its word (W0E).
      const uint32_t next = f(b, c, d) + Rol(a, 5) + w[i] + (i == 0 ? 0 : e) + kK[F];
      e = d;
      d = c;
      c = Rol(b, 30);
      b = a;
      a = next;
    }
    // E is dropped here, because NextE can rebuild it from the A of the earlier state.
    return {{d, c, b, a}};
  }
};

TEST(Sha1, ShaExtensionScheduleOnTheInstructionModel) {
  // Compress has the same signature as the real paths, so DigestWith can run it like any other.
  const Sha1::CompressFn model = &sha1_detail::ShaNiRounds<ModelOps>::Compress;
  for (const Vector& v : FipsVectors()) {
    EXPECT_EQ(v.digest, Hex(DigestWith(model, v.message))) << v.message.size() << " bytes";
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string message(rng() % 5000, '\0');
    for (char& c : message) c = static_cast<char>(rng());
    // The portable code serves as the reference here, having its own comparison with OpenSSL
    // above.
    EXPECT_EQ(Hex(DigestWith(&Sha1::CompressPortable, message)), Hex(DigestWith(model, message)));
  }
}

}  // namespace
}  // namespace morvex::launcher
