/*
 * Exercises named settings that can be set from text, a key file or the command line, then read
 * back through typed accessors such as t_int() or as text through Query. The flags sit in one
 * shared registry, so the fixture puts the defaults back before and after each of its tests. Most
 * cases set a flag, then check both the returned result and the stored value, because a refused
 * text must leave the old value alone. The later tests chain the steps: serialize, reset and
 * reload, or parse arguments, load a file and reapply the overrides.
 */
#include "rex/cvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

REX_FLAG_BOOL(t_bool, false, "Test", "a boolean")
REX_FLAG_INT32(t_int, 7, "Test", "an integer")
REX_FLAG_INT32(t_ranged, 20, "Test", "a ranged integer", ::rex::cvar::FlagRegistrar::range(1, 600))
REX_FLAG_DOUBLE(t_double, 60.0, "Test", "a double", ::rex::cvar::FlagRegistrar::range(24, 240))
REX_FLAG_STRING(t_string, "abc", "Test", "a string")
REX_FLAG_STRING(t_oneshot, "", "Test", "never saved", ::rex::cvar::FlagRegistrar::lifecycle(0))
REX_FLAG_STRING(t_choice, "a", "Test", "one of a, b", ::rex::cvar::FlagRegistrar::allowed({"a", "b"}))

using rex::cvar::SetFlagByName;
using rex::cvar::SetResult;

void ResetAll() {
  // Covers the whole registry, so flags registered outside this test are reset as well.
  for (auto& [name, e] : rex::cvar::GetRegistry()) e.parse(e.default_value);
}

class CvarTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }
};

TEST_F(CvarTest, DefaultsAndRendering) {
  EXPECT_FALSE(t_bool());
  EXPECT_EQ(7, t_int());
  EXPECT_EQ(20, t_ranged());
  EXPECT_EQ("60.000000", *rex::cvar::Query("t_double"));
  EXPECT_EQ("false", *rex::cvar::Query("t_bool"));
  EXPECT_EQ("abc", *rex::cvar::Query("t_string"));
  EXPECT_FALSE(rex::cvar::Query("no_such_key").has_value());
  const auto& e = rex::cvar::GetRegistry().find("t_oneshot")->second;
  EXPECT_EQ(0, e.lifecycle);
  // A flag declared without a lifecycle gets 1; the serialize test relies on 0 keeping a flag out
  // of the output.
  EXPECT_EQ(1, rex::cvar::GetRegistry().find("t_string")->second.lifecycle);
}

TEST_F(CvarTest, BooleanTakesOnlyThreeTextsAsTrue) {
  struct Case { const char* text; bool expected; };
  const Case cases[] = {{"1", true},     {"yes", true},  {"true", true},  {"TRUE", false},
                        {"on", false},   {"0", false},   {"", false},     {"yes ", false}};
  for (const Case& c : cases) {
    // Starting from the opposite value makes a set that stored nothing fail.
    t_bool() = !c.expected;
    EXPECT_EQ(SetResult::kOk, SetFlagByName("t_bool", c.text)) << c.text;
    // Unrecognized text is still kOk but stores false, and matching is exact: "TRUE" and "yes "
    // both give false.
    EXPECT_EQ(c.expected, t_bool()) << c.text;
  }
}

TEST_F(CvarTest, IntegerTakesLeadingNumberAndRejectsTheRest) {
  struct Case { const char* text; SetResult result; int32_t value; };
  const Case cases[] = {
      {"42", SetResult::kOk, 42},          {"-5", SetResult::kOk, -5},
      {"12abc", SetResult::kOk, 12},       {"+3", SetResult::kRejected, 7},
      {" 3", SetResult::kRejected, 7},     {"abc", SetResult::kRejected, 7},
      {"", SetResult::kRejected, 7},       {"2147483648", SetResult::kRejected, 7},
      {"-2147483648", SetResult::kOk, INT32_MIN},
  };
  for (const Case& c : cases) {
    // 7 marks "unchanged": "2147483648" is one above the int32 maximum and is refused, not
    // clamped, so 7 stays.
    t_int() = 7;
    EXPECT_EQ(c.result, SetFlagByName("t_int", c.text)) << c.text;
    EXPECT_EQ(c.value, t_int()) << c.text;
  }
}

TEST_F(CvarTest, RangeClampsAndNonFiniteIsRefused) {
  EXPECT_EQ(SetResult::kOk, SetFlagByName("t_ranged", "9999"));
  // Out of range is not an error for a finite number: 9999 is cut to the upper bound 600 and still
  // reports kOk.
  EXPECT_EQ(600, t_ranged());
  EXPECT_EQ(SetResult::kOk, SetFlagByName("t_ranged", "0"));
  EXPECT_EQ(1, t_ranged());
  EXPECT_EQ(SetResult::kOk, SetFlagByName("t_double", "300"));
  EXPECT_EQ(240.0, t_double());
  EXPECT_EQ(SetResult::kOk, SetFlagByName("t_double", "59.94"));
  EXPECT_EQ("59.940000", *rex::cvar::Query("t_double"));
  for (const char* bad : {"nan", "inf", "-inf", "1e999", "60Hz", "", "+-1"}) {
    // Infinity is refused, not clamped to 240, and "60Hz" fails although an integer flag takes
    // "12abc" as 12.
    EXPECT_EQ(SetResult::kRejected, SetFlagByName("t_double", bad)) << bad;
    EXPECT_EQ(59.94, t_double()) << bad;
  }
}

TEST_F(CvarTest, AllowedValuesAndUnknownNames) {
  EXPECT_EQ(SetResult::kOk, SetFlagByName("t_choice", "b"));
  EXPECT_EQ(SetResult::kRejected, SetFlagByName("t_choice", "c"));
  EXPECT_EQ("b", t_choice());
  EXPECT_EQ(SetResult::kUnknown, SetFlagByName("no_such_key", "1"));
}

std::filesystem::path WriteTemp(const std::string& name, const std::string& text) {
  auto p = std::filesystem::path(::testing::TempDir()) / name;
  // Binary mode keeps "\r\n" exactly as given, and the temporary stream closes at the end of this
  // statement, so the file is complete before it is read.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST_F(CvarTest, LoadConfigReadsOnlyTopLevelLines) {
  auto p = WriteTemp("cvar_load.ini",
                     "# comment\n"
                     "t_int = 11\r\n"
                     "t_string = \"quoted # not a comment\"\n"
                     "t_bool = true # trailing comment\n"
                     "unknown_key = 5\n"
                     "t_double = nan\n"
                     "[Display]\n"
                     "t_ranged = 99\n");
  // The unknown key and the refused nan do not make the load fail.
  ASSERT_TRUE(rex::cvar::LoadConfig(p));
  EXPECT_EQ(11, t_int());
  EXPECT_EQ("quoted # not a comment", t_string());
  EXPECT_TRUE(t_bool());
  EXPECT_EQ(60.0, t_double());
  // 99 lies within 1 to 600, so reading the line under [Display] would show up here as 99.
  EXPECT_EQ(20, t_ranged());
  EXPECT_FALSE(rex::cvar::LoadConfig(std::filesystem::path(::testing::TempDir()) / "missing.ini"));
}

TEST_F(CvarTest, SerializeRoundTripsAndCannotInjectLines) {
  t_string() = "two\nlines = \"x\"\\ end";
  t_oneshot() = "secret";
  t_int() = -3;
  const std::string toml = rex::cvar::SerializeToTOML();
  EXPECT_EQ(std::string::npos, toml.find("t_oneshot"));
  EXPECT_NE(std::string::npos, toml.find("t_int = -3\n"));
  EXPECT_NE(std::string::npos, toml.find("t_double = 60.000000\n"));
  // Every line is one key.
  size_t lines = 0;
  for (char c : toml) lines += c == '\n';
  size_t saved = 0;
  for (const auto& [name, e] : rex::cvar::GetRegistry()) saved += e.lifecycle != 0;
  // A raw newline from t_string would make lines one larger than saved.
  EXPECT_EQ(saved, lines);

  auto p = WriteTemp("cvar_round.ini", toml);
  const std::string want = t_string();
  // Without this reset the checks below would pass even if the load did nothing.
  ResetAll();
  ASSERT_TRUE(rex::cvar::LoadConfig(p));
  EXPECT_EQ(want, t_string());
  EXPECT_EQ(-3, t_int());
}

TEST_F(CvarTest, CommandLineWinsOverLaterKeyFiles) {
  char a0[] = "prog", a1[] = "--t_int=9", a2[] = "--t_bool", a3[] = "game.xex", a4[] = "--other=1";
  char* argv[] = {a0, a1, a2, a3, a4};
  auto rest = rex::cvar::ParseCommandLine(5, argv);
  // The program name is dropped; plain arguments and unknown options come back in their order.
  EXPECT_EQ((std::vector<std::string>{"game.xex", "--other=1"}), rest);
  EXPECT_EQ(9, t_int());
  EXPECT_TRUE(t_bool());

  auto p = WriteTemp("cvar_override.ini", "t_int = 100\n");
  rex::cvar::LoadConfig(p);
  // A plain load overwrites the command-line value, so ReapplyOverrides must run after it to bring
  // back 9.
  EXPECT_EQ(100, t_int());
  rex::cvar::ReapplyOverrides();
  EXPECT_EQ(9, t_int());
}

TEST(CvarText, FormatAndParseDoubleIgnoreTheLocale) {
  EXPECT_EQ("0.500000", rex::cvar::FormatDouble(0.5));
  EXPECT_EQ("-1.250000", rex::cvar::FormatDouble(-1.25));
  // A comma locale must change nothing; fall back silently when absent.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ("0.500000", rex::cvar::FormatDouble(0.5));
    EXPECT_EQ(0.5, *rex::cvar::ParseDoubleText("0.5"));
    // The locale is process-wide, so it is put back for whatever runs next.
    std::setlocale(LC_ALL, "C");
  }
  EXPECT_EQ(1e5, *rex::cvar::ParseDoubleText("1e5"));
  // A leading plus is accepted here, unlike in an integer flag.
  EXPECT_EQ(3.0, *rex::cvar::ParseDoubleText("+3"));
  EXPECT_FALSE(rex::cvar::ParseDoubleText("0,5").has_value());
}

}  // namespace
