// Module registration and the guest trap handler.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstring>

#include "main/module_registration.h"
#include "rex/logging.h"
#include "rex/memory/memory.h"
#include "rex/system/kernel_state.h"

namespace {

// The lists are compared index by index, so registration order counts, and one stem yields all
// three names: "mirt_normal" gives image mirt_normal.xex, path media/module/mirt_normal.xex and
// library morvex_mirt_normal.
TEST(ModuleRegistration, RegistersTheEightModesInOrder) {
  rex::system::KernelState ks(nullptr);
  morvex::RegisterRecompiledModules(&ks);
  const auto mods = ks.recompiled_modules();
  const char* stems[] = {"mirt_normal", "mirt_abnormal", "vesk_normal", "vesk_abnormal",
                         "dulan_normal", "dulan_abnormal", "tamsel_normal", "tamsel_abnormal"};
  // Fatal on purpose: the loop indexes mods up to 7 and would read past a shorter list.
  ASSERT_EQ(8u, mods.size());
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(std::string(stems[i]) + ".xex", mods[i].image_name);
    EXPECT_EQ("media/module/" + std::string(stems[i]) + ".xex", mods[i].guest_path);
    EXPECT_EQ("morvex_" + std::string(stems[i]), mods[i].library);
  }
  morvex::RegisterRecompiledModules(nullptr);  // no kernel: nothing to do
}

TEST(ModuleRegistration, ImageConfigUsesTheSystemsRegistration) {
  const rex::PPCImageInfo info = morvex::DefaultImageConfig();
  EXPECT_EQ(&morvex::RegisterRecompiledModules, info.register_modules);
  EXPECT_EQ(PPCImageConfig.code_base, info.code_base);
  EXPECT_EQ(0u, info.reserved);
}

// The log sink is shared by the whole suite while each test gets its own guest memory, so start_
// marks where a test's own lines begin.
class TrapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rex::StartLogging();
    rex::SetLogLevel("trace");
    // start_ works as an index only while the suite has logged no more than 64 lines, since a full
    // ring drops its oldest.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%l|%v");
    rex::GetLoggerRaw(rex::LogCpu())->sinks().push_back(sink_);
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(memory_.Initialize(&error)) << error;
    // Taken after Initialize, so whatever that logs is not counted as trap output.
    start_ = sink_->last_formatted().size();
  }
  std::vector<std::string> Lines() {
    // ringbuffer keeps every line; take the ones after SetUp.
    auto all = sink_->last_formatted();
    std::vector<std::string> out(all.begin() + std::min(start_, all.size()), all.end());
    for (auto& l : out) {
      // The sink's formatter ends each line with a newline, which the exact string comparisons
      // leave out.
      if (!l.empty() && l.back() == '\n') l.pop_back();
    }
    return out;
  }
  void Trap(uint16_t type, uint32_t r3 = 0, uint32_t r4 = 0) {
    PPCContext ctx{};
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ppc_trap(ctx, memory_.virtual_membase(), type);
  }
  static std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  rex::memory::Memory memory_;
  size_t start_ = 0;
};
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> TrapTest::sink_;

TEST_F(TrapTest, TypesMapToTheirLines) {
  struct Case {
    uint16_t type;
    const char* line;  // null: no line
  };
  const Case cases[] = {
      {0, "warning|tw/td trap hit (type 0)"}, {22, "warning|tw/td trap hit (type 22)"},
      {25, nullptr},                          {21, "warning|Unknown trap type 21"},
      {23, "warning|Unknown trap type 23"},
  };
  for (const Case& c : cases) {
    // Moved up for each case; otherwise the one-line check would also count the lines of earlier
    // cases.
    start_ = sink_->last_formatted().size();
    Trap(c.type);
    auto lines = Lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.type;
    } else {
      ASSERT_EQ(1u, lines.size()) << c.type;
      EXPECT_EQ(c.line, lines[0]);
    }
  }
}

TEST_F(TrapTest, ServiceTrapLogsTheGuestTextByLength) {
  uint8_t* base = memory_.virtual_membase();
  std::memcpy(base + 0x40000000u, "hello world", 11);
  // 0x10005 & 0xFFFF is 5, so only "hello" of the 11 bytes is logged.
  Trap(20, 0x40000000u, 0x10005);  // only the low 16 bits of r4 count
  // The 0xE... range lies 0x1000 further in.
  std::memcpy(base + 0xE0010000ull + 0x1000, "upper", 5);
  // The trap takes the plain guest address and must add the 0x1000 itself to reach the bytes
  // copied to 0xE0011000.
  Trap(26, 0xE0010000u, 5);
  // A zero length still logs a line, with empty text, hence three lines below.
  Trap(20, 0x40000000u, 0);
  auto lines = Lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("debug|(service trap) hello", lines[0]);
  EXPECT_EQ("debug|(service trap) upper", lines[1]);
  EXPECT_EQ("debug|(service trap) ", lines[2]);
}

}  // namespace
