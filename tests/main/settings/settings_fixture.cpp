/*
 * Gives each test a folder of its own and makes it the executable's folder, with the registry's
 * keys back at their defaults before and after. The file helpers work on raw bytes, so tests can
 * check line endings exactly. At program start it also registers norvi_vsync if nobody has yet.
 */
#include "settings_fixture.h"

#include <fstream>
#include <sstream>

#include "rex/cvar.h"
#include "rex/filesystem.h"

namespace morvex::test {
namespace {
// The renderer owns this key; stand in for it where the renderer isn't linked.
bool& NorviVsync() {
  // A static inside the function is ready at its first call, even while other globals are still
  // being set up.
  static bool v = false;
  return v;
}
const bool kNorviVsyncRegistered = [] {
  if (rex::cvar::GetRegistry().count("norvi_vsync") != 0) return false;
  auto e = rex::cvar::detail::MakeEntry("norvi_vsync", "Test", "vsync of the renderer", "false",
                                        &NorviVsync);
  // Static, so the registrar outlives the lambda that creates it.
  static rex::cvar::FlagRegistrar r(std::move(e));
  return true;
}();
}  // namespace

void ResetAllKeys() {
  for (auto& [name, e] : rex::cvar::GetRegistry()) e.parse(e.default_value);
}

void SettingsFolder::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Names of parameterized tests contain slashes, as in "Lines/ApplySettings", so this can be
  // several folders deep and needs create_directories.
  dir_ = std::filesystem::path(::testing::TempDir()) / "morvex_settings" /
         (std::string(info->test_suite_name()) + "." + info->name());
  // Clears what an aborted run may have left.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  rex::filesystem::SetExecutableFolderForTesting(dir_);
  ResetAllKeys();
}

void SettingsFolder::TearDown() {
  rex::filesystem::SetExecutableFolderForTesting({});
  ResetAllKeys();
  std::filesystem::remove_all(dir_);
}

void SettingsFolder::Write(const std::filesystem::path& p, const std::string& text) const {
  // The stream closes at the end of the statement, so the text is on file before the tested code
  // opens it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string SettingsFolder::Read(const std::filesystem::path& p) const {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SettingsFolder::Key(const char* name) {
  auto v = rex::cvar::Query(name);
  return v ? *v : std::string("<unregistered>");
}

}  // namespace morvex::test
