// Checks the Armv8 SHA-1 path against the FIPS 180 vectors and the plain
// code. Built for aarch64 and run under an emulator by the ctest case
// "morvex_import_sha1_arm_emulated" where the cross tools exist.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "launcher/import/sha1.h"

using morvex::launcher::Sha1;
using morvex::launcher::Sha1Digest;

namespace {
// Each call writes two digits and a terminator that the next call overwrites. The last terminator
// lands in text[40], hence 41 characters.
std::string Hex(const Sha1Digest& d) {
  char text[41];
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
  return text;
}
}  // namespace

int main() {
  // Without this check a build lacking the hardware path would call a null pointer in the random
  // rounds.
  if (Sha1::CompressHardware() == nullptr) {
    std::puts("FAILED: no hardware path in this build");
    return 1;
  }
  const struct {
    std::string message;
    const char* digest;
  } vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  int failed = 0;
  for (const auto& v : vectors) {
    const std::string got = Hex(Sha1::Hash(v.message.data(), v.message.size()));
    if (got != v.digest) {
      std::printf("vector of %zu bytes: %s, want %s\n", v.message.size(), got.c_str(), v.digest);
      ++failed;
    }
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    // From 0 to 47 whole blocks. The compression functions take no partial block, so the messages
    // need no padding.
    const size_t blocks = rng() % 48;
    std::string message(blocks * 64, '\0');
    for (char& c : message) c = static_cast<char>(rng());
    // Both copies must start equal; the values needn't be SHA-1's own, since only agreement is
    // tested.
    uint32_t plain[5] = {1, 2, 3, 4, 5};
    uint32_t fast[5] = {1, 2, 3, 4, 5};
    Sha1::CompressPortable(plain, reinterpret_cast<const uint8_t*>(message.data()), blocks);
    Sha1::CompressHardware()(fast, reinterpret_cast<const uint8_t*>(message.data()), blocks);
    if (std::memcmp(plain, fast, sizeof(plain)) != 0) {
      std::printf("%zu random blocks differ from the plain code\n", blocks);
      ++failed;
    }
  }
  // The 4 and 200 repeat the number of vectors and random rounds, so they must change together
  // with them.
  std::printf("%d passed, %d failed\n", 4 + 200 - failed, failed);
  return failed == 0 ? 0 : 1;
}
