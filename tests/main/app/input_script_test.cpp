// The input script's grammar.
#include <gtest/gtest.h>

#include "dev/input_script.h"

namespace {

using morvex::dev::ParseInputScript;

// ParseInputScript is run over tables of accepted and refused scripts to pin the grammar. An
// accepted script lists its presses as Expect rows, compared field by field in script order. A
// refused one must give no value at all, so a single bad entry discards the whole script.
struct Expect {
  int32_t time, hold, button;
  const char* name;
};

TEST(InputScript, ParsesValidScripts) {
  struct Case {
    const char* script;
    std::vector<Expect> presses;
  };
  // An entry is time, button and an optional hold, which is 100 when missing: "500:a:50" gives
  // 500, 50 and button 0. Empty entries are skipped, and a fourth field is ignored.
  const Case cases[] = {
      {"2000:start", {{2000, 100, 6, "start"}}},
      {"500:a:50,1500:b", {{500, 50, 0, "a"}, {1500, 100, 1, "b"}}},
      {"1000:a,,2000:b,", {{1000, 100, 0, "a"}, {2000, 100, 1, "b"}}},
      {"3000:a,1000:b", {{3000, 100, 0, "a"}, {1000, 100, 1, "b"}}},  // not sorted
      {" 1000:a", {{1000, 100, 0, "a"}}},
      {"1000:a:", {{1000, 100, 0, "a"}}},
      {"-5:a", {{-5, 100, 0, "a"}}},
      {"1:lb:7:ignored", {{1, 7, 9, "lb"}}},
      {"0:up,0:down,0:left,0:right,0:x,0:y,0:back,0:rb",
       {{0, 100, 11, "up"}, {0, 100, 12, "down"}, {0, 100, 13, "left"}, {0, 100, 14, "right"},
        {0, 100, 2, "x"}, {0, 100, 3, "y"}, {0, 100, 4, "back"}, {0, 100, 10, "rb"}}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseInputScript(c.script);
    ASSERT_TRUE(parsed.has_value()) << c.script;
    ASSERT_EQ(c.presses.size(), parsed->size()) << c.script;
    for (size_t i = 0; i < c.presses.size(); ++i) {
      EXPECT_EQ(c.presses[i].time, (*parsed)[i].time_ms) << c.script;
      EXPECT_EQ(c.presses[i].hold, (*parsed)[i].hold_ms) << c.script;
      EXPECT_EQ(c.presses[i].button, (*parsed)[i].button) << c.script;
      EXPECT_EQ(c.presses[i].name, (*parsed)[i].name) << c.script;
    }
  }
}

TEST(InputScript, RefusesBadScripts) {
  // A hold must be at least 1, although a time may be negative. A space is accepted before the
  // time but not around the button's name.
  const char* cases[] = {
      "",          ",,",          "1000:A",    "1000: a",     "1000 :a",     ":a",
      "x:a",       "1000:a:0",    "1000:a:5x", "1000:a:-1",   "1000",        "1000:a,2000:q",
      "4294967296:a",  // too large for 32 bits, not 0
      "2147483648:a", "1000:a:2147483648",
  };
  for (const char* s : cases) EXPECT_FALSE(ParseInputScript(s).has_value()) << s;
  // The largest 32-bit value passes in both fields; one more is refused above.
  EXPECT_TRUE(ParseInputScript("2147483647:a:2147483647").has_value());
}

}  // namespace
