// The launcher screen, minimal version: the reason, Play and Quit.
#include "launcher/launcher_dialog.h"

#include <imgui.h>

#include <system_error>

namespace morvex::launcher {
namespace {
// Pixel sizes of the built-in font and the display heights they need.
struct FontStep {
  float pixels;
  float min_display_height;
  ImFont* font;
};
FontStep g_fonts[] = {{13.0f, 0.0f, nullptr}, {20.0f, 900.0f, nullptr}, {26.0f, 1300.0f, nullptr}};
}  // namespace

LauncherDialog* LauncherDialog::instance_ = nullptr;

LauncherDialog::LauncherDialog(rex::ui::ImGuiDrawer* drawer, Env env, Mode mode)
    : ImGuiDialog(drawer), env_(std::move(env)), mode_(mode) {
  instance_ = this;
}

LauncherDialog::~LauncherDialog() {
  if (instance_ == this) instance_ = nullptr;
}

void LauncherDialog::OnClose() {
  if (instance_ == this) instance_ = nullptr;
}

void LauncherDialog::AddFonts(ImFontAtlas* atlas) {
  if (atlas == nullptr) return;
  for (FontStep& f : g_fonts) {
    ImFontConfig cfg;
    cfg.SizePixels = f.pixels;
    f.font = atlas->AddFontDefault(&cfg);
  }
}

ImFont* LauncherDialog::PickFont(float display_height) {
  ImFont* best = nullptr;
  for (const FontStep& f : g_fonts) {
    if (f.font != nullptr && display_height >= f.min_display_height) best = f.font;
  }
  return best;
}

void LauncherDialog::OnDraw(ImGuiIO& io) {
  ImFont* font = PickFont(io.DisplaySize.y);
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x * 0.6f, 0.0f), ImGuiCond_Always);
  const char* title = mode_ == Mode::Setup ? "Quellanthorix Morvex: setup###morvex_launcher"
                                           : "Quellanthorix Morvex: settings###morvex_launcher";
  if (ImGui::Begin(title, nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoResize)) {
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(env_.game_data_root / "default.xex", ec);
    ImGui::TextWrapped("Game data folder: %s", env_.game_data_root.string().c_str());
    ImGui::TextWrapped("%s", present ? "default.xex is in place."
                                     : "There is no default.xex in it. Put the game's files there, "
                                       "then press Play.");
    if (!env_.source.empty()) ImGui::TextWrapped("Source given: %s", env_.source.string().c_str());
    if (!env_.fallback_reason.empty()) ImGui::TextWrapped("Renderer: %s", env_.fallback_reason.c_str());
    ImGui::TextWrapped("Version %s", env_.version.c_str());
    ImGui::Separator();
    if (env_.on_play && !acted_) {
      ImGui::SetItemDefaultFocus();
      if (ImGui::Button("Play")) {
        acted_ = true;
        auto play = env_.on_play;
        Close();
        play(false);
      }
      ImGui::SameLine();
    }
    if (mode_ == Mode::Settings && !acted_) {
      if (ImGui::Button("Close")) Close();
      ImGui::SameLine();
    }
    if (env_.quit && !acted_ && ImGui::Button("Quit")) {
      acted_ = true;
      env_.quit();
    }
  }
  ImGui::End();
  if (font != nullptr) ImGui::PopFont();
}

}  // namespace morvex::launcher
