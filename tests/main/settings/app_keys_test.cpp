/*
 * Looks up the Morvex keys in the global key registry and checks their category, their defaults
 * and their absence from the serialized settings, then drives the capture delay through its text
 * setter. Both tests share that registry, so the delay test has to leave the default behind.
 */
#include "main/app_keys.h"

#include <gtest/gtest.h>

#include "rex/cvar.h"

namespace {

TEST(AppKeys, RegisteredWithDefaultsAndNeverSaved) {
  const char* names[] = {"morvex_setup", "morvex_setup_fresh_process", "morvex_setup_source",
                         "morvex_setup_settings", "morvex_input_script", "morvex_norvi_capture_path",
                         "morvex_norvi_capture_after_s", "morvex_norvi_dump_shaders", "morvex_norvi_stamp",
                         "morvex_norvi_translate", "morvex_norvi_translate_out",
                         "morvex_norvi_translate_common", "morvex_norvi_translate_hlsl",
                         "morvex_norvi_dxcompiler"};
  auto& reg = rex::cvar::GetRegistry();
  for (const char* n : names) {
    auto it = reg.find(n);
    ASSERT_NE(it, reg.end()) << n;
    EXPECT_EQ("Morvex", it->second.category) << n;
    EXPECT_EQ(0, it->second.lifecycle) << n;
    // The " =" ends the name: "morvex_setup =" is not found inside "morvex_setup_source = ...", so
    // one key can't be mistaken for a longer one.
    EXPECT_EQ(std::string::npos, rex::cvar::SerializeToTOML().find(std::string(n) + " =")) << n;
  }
  EXPECT_FALSE(morvex::flags::morvex_setup());
  EXPECT_FALSE(morvex::flags::morvex_setup_settings());
  EXPECT_FALSE(morvex::flags::morvex_setup_fresh_process());
  EXPECT_EQ(20, morvex::flags::morvex_norvi_capture_after_s());
  EXPECT_TRUE(morvex::flags::morvex_input_script().empty());
  EXPECT_EQ("20", reg.find("morvex_norvi_capture_after_s")->second.default_value);
}

TEST(AppKeys, CaptureDelayStaysInItsRange) {
  // A reference to the key's own storage, so each set by name shows here at once.
  auto& delay = morvex::flags::morvex_norvi_capture_after_s();
  rex::cvar::SetFlagByName("morvex_norvi_capture_after_s", "0");
  EXPECT_EQ(1, delay);
  rex::cvar::SetFlagByName("morvex_norvi_capture_after_s", "601");
  EXPECT_EQ(600, delay);
  // Text after the number is tolerated, while text with no number is rejected and leaves the 45 in
  // place.
  rex::cvar::SetFlagByName("morvex_norvi_capture_after_s", "45s");
  EXPECT_EQ(45, delay);
  EXPECT_EQ(rex::cvar::SetResult::kRejected,
            rex::cvar::SetFlagByName("morvex_norvi_capture_after_s", "soon"));
  EXPECT_EQ(45, delay);
  // Written straight to the storage, because the defaults test expects 20 whichever test runs
  // first.
  delay = 20;
}

}  // namespace
