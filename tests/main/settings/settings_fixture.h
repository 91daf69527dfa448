#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace morvex::test {

// A fresh folder posing as the executable's, with every key at its default.
class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path Ini() const { return dir_ / "morvex.ini"; }
  void Write(const std::filesystem::path& p, const std::string& text) const;
  std::string Read(const std::filesystem::path& p) const;
  static std::string Key(const char* name);

  std::filesystem::path dir_;
};

void ResetAllKeys();

}  // namespace morvex::test
