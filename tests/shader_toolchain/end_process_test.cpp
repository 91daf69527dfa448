// Ending a tool run's process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "shader_package/translate_tool.h"

namespace {

// Full buffering holds the text in memory until something flushes it, so its arrival proves that
// EndProcess flushed; the anchored pattern fails if the exit handler adds its own text.
TEST(EndProcessDeathTest, FlushesAndSkipsExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::atexit([] { std::fputs("exit handler ran", stderr); });
        std::fputs("still buffered", stderr);
        morvex::norvi_tool::EndProcess(7);
      },
      testing::ExitedWithCode(7), "^still buffered$");
}

}  // namespace
