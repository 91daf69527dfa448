// The launcher's font (Roboto Medium, packed into the program at build
// time) at seven pixel sizes, and the choice by display height.
#include <imgui.h>

#include <cstdio>

#include "launcher/launcher_dialog.h"

extern const unsigned int morvex_launcher_font_compressed_data_size;
extern const unsigned char morvex_launcher_font_compressed_data[];

namespace morvex::launcher {
namespace {

constexpr float kLauncherFontSizes[] = {15, 18, 22, 27, 33, 40, 50};
constexpr int kFontCount = static_cast<int>(std::size(kLauncherFontSizes));
// Basic Latin and Latin-1, the dashes, quotation marks, bullet, ellipsis.
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D,
                               0x2022, 0x2022, 0x2026, 0x2026, 0};

ImFont* g_launcher_fonts[kFontCount] = {};

}  // namespace

void LauncherDialog::AddFonts(ImFontAtlas* atlas) {
  if (atlas == nullptr) return;
  for (int i = 0; i < kFontCount; ++i) {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    std::snprintf(config.Name, sizeof(config.Name), "Roboto Medium %.0fpx (launcher)", kLauncherFontSizes[i]);
    g_launcher_fonts[i] = atlas->AddFontFromMemoryCompressedTTF(
        morvex_launcher_font_compressed_data, static_cast<int>(morvex_launcher_font_compressed_data_size),
        kLauncherFontSizes[i], &config, kRanges);
  }
}

ImFont* LauncherDialog::PickFont(float display_height) {
  const float x = display_height / 42.0f;
  ImFont* choice = nullptr;
  for (int i = 0; i < kFontCount; ++i) {
    if (g_launcher_fonts[i] == nullptr) continue;
    if (choice == nullptr || x >= kLauncherFontSizes[i]) choice = g_launcher_fonts[i];
  }
  return choice;
}

}  // namespace morvex::launcher
