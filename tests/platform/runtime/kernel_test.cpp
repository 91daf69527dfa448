// Guest kernel exports, the pads and the content manager.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "rex/input/input_system.h"
#include "rex/kernel/xboxkrnl.h"
#include "rex/memory/memory.h"
#include "rex/runtime.h"
#include "rex/system/xam_content.h"

namespace {

// Calls kernel exports the way recompiled guest code does: arguments go into the registers of a
// PPCContext, the export runs on the guest memory base, and the results are read back from r3 or
// from big-endian guest memory. The fixture sets up a runtime without guest functions and with a
// scripted pad source. The content manager test needs no runtime and works on files in the
// temporary directory.
const rex::PPCFuncMapping kNone[] = {{0, nullptr}};

// Gives each test a new runtime and a zeroed context, so registers that a test does not set are 0
// at its first call.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rex::RuntimeConfig cfg;
    cfg.input_system = std::make_shared<rex::input::InputSystem>();
    cfg.input_system->SetSourceForTesting([](uint32_t user) {
      rex::input::PadReading r;
      // Only the last of the pads 0 to 3 answers, so a call that ignored the user index would be
      // noticed.
      r.connected = user == 3;
      r.buttons = 0x2010;  // B and Start
      r.left_trigger = 7;
      r.thumb[1] = -2;
      return r;
    });
    rt_ = std::make_unique<rex::Runtime>(rex::PathConfig{}, cfg);
    std::string error;
    ASSERT_TRUE(rt_->Setup({0x82000000, 0x1000, 0x82000000, 0x10000, kNone, 0, nullptr}, &error)) << error;
    base_ = rt_->memory()->virtual_membase();
    ctx_ = PPCContext{};
  }
  std::unique_ptr<rex::Runtime> rt_;
  uint8_t* base_ = nullptr;
  PPCContext ctx_;
};

TEST_F(KernelTest, XamInputGetStateWritesBigEndianState) {
  const uint32_t out = 0x40001000;
  // r3 carries the user index in and the result out; r5 is the guest address of the state.
  ctx_.r3.u64 = 3;
  ctx_.r5.u64 = out;
  __imp__XamInputGetState(ctx_, base_);
  EXPECT_EQ(0u, ctx_.r3.u32);
  EXPECT_EQ(1u, rex::ppc::LoadU32(base_, out));          // packet number
  EXPECT_EQ(0x2010u, rex::ppc::LoadU16(base_, out + 4));  // buttons
  EXPECT_EQ(7u, rex::ppc::LoadU8(base_, out + 6));
  EXPECT_EQ(0xFFFEu, rex::ppc::LoadU16(base_, out + 10)); // thumb_ly
  // The result has overwritten r3, so the index is set anew, while r5 still points at the state.
  // The buttons must then read 0, which shows that a failed call clears the old 0x2010 instead of
  // leaving it.
  ctx_.r3.u64 = 0;
  __imp__XamInputGetState(ctx_, base_);
  EXPECT_EQ(rex::input::X_ERROR_DEVICE_NOT_CONNECTED, ctx_.r3.u32);
  EXPECT_EQ(0u, rex::ppc::LoadU16(base_, out + 4));
}

TEST_F(KernelTest, InputSystemRefusesBadPads) {
  rex::input::X_INPUT_STATE s;
  // Valid indices end at 3. A null state pointer gives the same error code and must not be written
  // through.
  EXPECT_EQ(rex::input::X_ERROR_DEVICE_NOT_CONNECTED, rt_->input_system()->GetState(4, &s));
  EXPECT_EQ(rex::input::X_ERROR_DEVICE_NOT_CONNECTED, rt_->input_system()->GetState(0, nullptr));
}

TEST_F(KernelTest, PhysicalAllocationsComeFromThePhysicalHeap) {
  // The size is no multiple of 64 KiB, so the alignment of the result has to come from the heap
  // and the request in r8, not from the size.
  ctx_.r4.u64 = 0x12345;
  ctx_.r5.u64 = 0;  // 64 KiB pages
  ctx_.r8.u64 = 0x10000;
  __imp__MmAllocatePhysicalMemoryEx(ctx_, base_);
  const uint32_t a = ctx_.r3.u32;
  EXPECT_GE(a, 0xA0000000u);
  EXPECT_LT(a, 0xC0000000u);
  EXPECT_EQ(0u, a % 0x10000);
  // The free export takes the address in r4, not r3. A block size of 0 afterwards shows that the
  // pages were given back.
  ctx_.r4.u64 = a;
  __imp__MmFreePhysicalMemory(ctx_, base_);
  EXPECT_EQ(0u, rt_->memory()->LookupHeap(a)->BlockSize(a));
  // Almost 2 GiB is asked of a range that spans 512 MiB (0xA0000000 to 0xBFFFFFFF); failure is
  // reported as guest address 0.
  ctx_.r4.u64 = 0x7FFFFFFF;  // more than the heap holds
  __imp__MmAllocatePhysicalMemoryEx(ctx_, base_);
  EXPECT_EQ(0u, ctx_.r3.u32);
}

TEST_F(KernelTest, VideoModeIsWrittenBigEndian) {
  ctx_.r3.u64 = 0x40002000;
  __imp__VdQueryVideoMode(ctx_, base_);
  EXPECT_EQ(1280u, rex::ppc::LoadU32(base_, 0x40002000));
  EXPECT_EQ(720u, rex::ppc::LoadU32(base_, 0x40002004));
  EXPECT_EQ(1u, rex::ppc::LoadU32(base_, 0x4000200C));
  const uint32_t bits = rex::ppc::LoadU32(base_, 0x40002014);
  float hz;
  // LoadU32 has already put the bytes in host order, so copying the bits gives the float directly.
  std::memcpy(&hz, &bits, 4);
  EXPECT_FLOAT_EQ(60.0f, hz);
}

TEST_F(KernelTest, VirtualAllocationWritesBackAddressAndSize) {
  const uint32_t args = 0x40003000;
  // A base of 0 leaves the choice of address to the kernel. The 100 bytes are rounded up to one 64
  // KiB page, which is why 0x10000 is written back.
  rex::ppc::StoreU32(base_, args, 0);
  rex::ppc::StoreU32(base_, args + 4, 100);
  ctx_.r3.u64 = args;
  ctx_.r4.u64 = args + 4;
  __imp__NtAllocateVirtualMemory(ctx_, base_);
  EXPECT_EQ(0u, ctx_.r3.u32);
  EXPECT_NE(0u, rex::ppc::LoadU32(base_, args));
  EXPECT_EQ(0x10000u, rex::ppc::LoadU32(base_, args + 4));
}

TEST(ContentManager, InstallsOnlyPackages) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "content_manager";
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  struct Case {
    std::filesystem::path path;
    uint32_t result;
  };
  rex::system::xam::ContentManager cm;
  // The rows depend on their order: a.con must be installed before the fourth row offers it again.
  // Four bytes of magic are enough (b.live), three are not, and lower case does not match.
  const Case cases[] = {
      {write("a.con", "CON xxxx"), rex::system::xam::X_ERROR_SUCCESS},
      {write("b.live", "LIVE"), rex::system::xam::X_ERROR_SUCCESS},
      {write("c.pirs", "PIRS...."), rex::system::xam::X_ERROR_SUCCESS},
      {dir / "a.con", rex::system::xam::X_ERROR_ALREADY_EXISTS},
      {write("short", "CON"), rex::system::xam::X_ERROR_INVALID_DATA},
      {write("other", "con xxxx"), rex::system::xam::X_ERROR_INVALID_DATA},
      {dir / "missing", rex::system::xam::X_ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, cm.InstallContent(c.path)) << c.path;
  // Only the three successes are recorded, in the order of installation, so index 1 is b.live with
  // its 4 bytes.
  ASSERT_EQ(3u, cm.installed().size());
  EXPECT_EQ("LIVE", cm.installed()[1].magic);
  EXPECT_EQ(4u, cm.installed()[1].size);
}

}  // namespace
