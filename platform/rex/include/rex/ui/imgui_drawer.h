// Stand-in for the recompilation kit's dialog layer: one ImGui context whose
// dialogs draw through an immediate drawer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ImGuiContext;
struct ImFontAtlas;
struct ImFont;
struct ImGuiIO;
#include <SDL_events.h>

namespace rex::ui {

class ImGuiDialog;
class ImmediateDrawer;
class ImmediateTexture;
class Window;

// UI thread only. Owns its dialogs: a dialog that closes is deleted after
// the frame that closed it.
class ImGuiDrawer {
 public:
  ImGuiDrawer(Window* window, ImmediateDrawer* drawer);
  ~ImGuiDrawer();
  ImGuiDrawer(const ImGuiDrawer&) = delete;
  ImGuiDrawer& operator=(const ImGuiDrawer&) = delete;

  ImGuiContext* context() const { return context_; }
  ImFontAtlas* font_atlas() const;
  // Builds the font texture after the application added its fonts.
  void SetupFonts();

  void AddDialog(ImGuiDialog* dialog);
  // Closes (OnClose) and deletes after the current frame.
  void RemoveDialog(ImGuiDialog* dialog);
  bool HasDialogs() const { return !dialogs_.empty(); }
  size_t dialog_count() const { return dialogs_.size(); }

  // Feeds mouse, keyboard and text events into ImGui.
  void ProcessEvent(const SDL_Event& event);
  // Pad buttons (guest bit layout) for ImGui's navigation: A activates,
  // B cancels, the d-pad moves.
  void SetGamepadButtons(uint16_t buttons) { pad_buttons_ = buttons; }

  // One frame: every dialog's OnDraw, then the draw lists through the
  // immediate drawer into a target of `width` x `height` pixels. True
  // when something was drawn.
  bool Draw(uint32_t width, uint32_t height);

 private:
  friend class ImGuiDialog;
  void RenderDrawData(uint32_t width, uint32_t height);
  Window* window_;
  ImmediateDrawer* drawer_;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<ImmediateTexture> font_texture_;
  std::vector<ImGuiDialog*> dialogs_;
  std::vector<ImGuiDialog*> closing_;
  uint16_t pad_buttons_ = 0;
  bool in_frame_ = false;
  std::vector<int> down_this_frame_;       // SDL scancodes pressed since the last frame
  std::vector<SDL_Event> deferred_events_;  // key events for the following frames, in order
};

// A dialog of the layer. Created with `new`; the drawer owns it.
class ImGuiDialog {
 public:
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  virtual ~ImGuiDialog();
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;

  virtual bool WantsGamepadNavigation() const { return false; }
  virtual void OnShow() {}
  virtual void OnClose() {}
  virtual void OnDraw(ImGuiIO& io) = 0;

  // Asks the drawer to close the dialog: OnClose now, deletion after the
  // frame. Safe to call from OnDraw.
  void Close();
  ImGuiDrawer* imgui_drawer() const { return drawer_; }
  bool closing() const { return closing_; }

 private:
  friend class ImGuiDrawer;
  ImGuiDrawer* drawer_;
  bool closing_ = false;
  bool shown_ = false;
};

// The kit's settings overlay asks this for its font (display height in
// pixels); null keeps ImGui's default.
using FontPicker = ImFont* (*)(float display_height);
void SetSettingsOverlayFontPicker(FontPicker picker);
FontPicker GetSettingsOverlayFontPicker();

}  // namespace rex::ui
