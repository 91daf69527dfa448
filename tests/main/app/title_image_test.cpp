// The test title's image and function table as the renderer needs them:
// the Direct3D library's data at its fixed addresses, the vertical-blank
// handler whose digest the renderer is built with, and a mapped function
// for every replaced Direct3D function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "default/title_addresses.h"
#include "default/title_data.h"
#include "guest_address_table.h"
#include "rex/ppc/image_info.h"
#include "rex/runtime/image_file.h"
#include "vblank.h"

extern const rex::PPCImageInfo PPCImageConfig;

namespace {

// A missing file reads as an empty vector, which then goes to the parser. A failed parse marks the
// test as failed but does not stop it, because a function that returns a value can't use ASSERT,
// so callers check what they find in the returned image.
rex::runtime::Image LoadImage() {
  std::ifstream in(std::string(MORVEX_ASSETS_PATH) + "/default.xex", std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rex::runtime::Image image;
  std::string error;
  EXPECT_TRUE(rex::runtime::ParseImageFile(file, &image, &error)) << error;
  return image;
}

// The image's bytes at [address, address + size), or empty when no single
// section holds them.
std::vector<uint8_t> BytesAt(const rex::runtime::Image& image, uint32_t address, size_t size) {
  for (const rex::runtime::ImageSection& s : image.sections) {
    // The first test keeps the unsigned subtraction from wrapping. For a section at 0x1000 with
    // 0x100 bytes, address 0x10F0 and size 0x10 give 0xF0 + 0x10 = 0x100, which still fits; size
    // 0x11 does not.
    if (address >= s.address && address - s.address + size <= s.bytes.size()) {
      const auto from = s.bytes.begin() + (address - s.address);
      return std::vector<uint8_t>(from, from + static_cast<long>(size));
    }
  }
  return {};
}

TEST(TitleImage, HoldsTheDirect3DLibrarysDataAtItsFixedAddresses) {
  const rex::runtime::Image image = LoadImage();
  const std::vector<test_title::DataSection> data = test_title::FixedData();
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(data.empty());
  for (const test_title::DataSection& d : data) {
    const std::vector<uint8_t> found = BytesAt(image, d.address, d.bytes.size());
    // A miss comes back empty, and memcmp over zero bytes reports equality, so the size has to be
    // settled first.
    ASSERT_EQ(d.bytes.size(), found.size()) << std::hex << d.address;
    EXPECT_EQ(0, std::memcmp(d.bytes.data(), found.data(), found.size())) << std::hex << d.address;
  }
  // The device pointer cell names a cell inside the image.
  const std::vector<uint8_t> cell = BytesAt(image, test_title::kDevicePointerCell, 4);
  ASSERT_EQ(4u, cell.size());
  // The cell is big-endian: bytes 82 01 23 45 make 0x82012345. The high bytes are widened before
  // the shift so that none lands in the sign bit of an int.
  const uint32_t target = (uint32_t{cell[0]} << 24) | (uint32_t{cell[1]} << 16) | (uint32_t{cell[2]} << 8) | cell[3];
  EXPECT_EQ(test_title::kDeviceGlobal, target);
  EXPECT_EQ(4u, BytesAt(image, target, 4).size());
}

TEST(TitleImage, TheRendererKnowsTheVblankHandlersDigest) {
  namespace vb = morvex::norvi_vblank;
  // Two headers state the handler's address and size separately. They must agree before one digest
  // can stand for both.
  ASSERT_EQ(vb::kVblankHandler, test_title::kVblankHandler);
  ASSERT_EQ(vb::kVblankHandlerBytes, test_title::kVblankHandlerBytes);
  const std::vector<uint8_t> code = BytesAt(LoadImage(), vb::kVblankHandler, vb::kVblankHandlerBytes);
  ASSERT_EQ(vb::kVblankHandlerBytes, code.size());
  EXPECT_EQ(vb::kVblankHandlerHash, vb::Fnv1a64(code.data(), code.size()));
  EXPECT_EQ(test_title::kVblankHandlerDigest, vb::kVblankHandlerHash);
  // One byte off and the digest no longer matches.
  std::vector<uint8_t> changed = code;
  // Index 100 needs a handler longer than 100 bytes.
  changed[100] ^= 1;
  EXPECT_NE(vb::kVblankHandlerHash, vb::Fnv1a64(changed.data(), changed.size()));
}

TEST(TitleImage, TheFunctionTableMapsEveryReplacedFunctionInAscendingOrder) {
  const rex::PPCImageInfo& info = PPCImageConfig;
  std::vector<uint64_t> mapped;
  // Only an entry with both fields zero ends the table. An address with a null function does not
  // stop the walk, so the check below can report it.
  for (const rex::PPCFuncMapping* m = info.func_mappings; m->guest_address != 0 || m->host_function != nullptr; ++m) {
    EXPECT_NE(nullptr, m->host_function) << std::hex << m->guest_address;
    // Strictly less, so a duplicate address fails as well as one out of order.
    if (!mapped.empty()) EXPECT_LT(mapped.back(), m->guest_address);
    mapped.push_back(m->guest_address);
  }
  auto has = [&](uint32_t a) { return std::find(mapped.begin(), mapped.end(), uint64_t{a}) != mapped.end(); };
  for (const norvi::gpu::hooks::HookAddress& h : norvi::gpu::hooks::kHookAddresses) EXPECT_TRUE(has(h.address)) << h.name;
  for (uint32_t a : {test_title::kFreeRoutine, test_title::kCurrentThreadRoutine, test_title::kVblankHandler,
                     test_title::kMainThread, test_title::kScenarioFrameFn, test_title::kDrawThread, test_title::kD3DDeviceClear,
                     test_title::kD3DDeviceGetDeviceCaps}) {
    EXPECT_TRUE(has(a)) << std::hex << a;
  }
}

}  // namespace
