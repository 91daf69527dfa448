// Stand-in for the recompilation kit's dialog layer over Dear ImGui.
#include "rex/ui/imgui_drawer.h"

#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>

#include "rex/input/input_system.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/window.h"

namespace rex::ui {
namespace {
// Runs a set of dialogs on one Dear ImGui context and passes the result to an ImmediateDrawer.
// ProcessEvent feeds window events in, Draw runs one ImGui frame over the registered dialogs, and
// RenderDrawData turns the finished draw lists into batches. SetupFonts has to run before the
// first Draw, because ImGui needs a built atlas. The drawer owns its dialogs: they register in
// their constructor, and a closed one moves from dialogs_ to closing_ and is deleted once no frame
// is running. The font picker is a separate process-wide pointer.
std::atomic<FontPicker> g_font_picker{nullptr};

// ImDrawVert has the immediate vertex's layout; the batches pass through.
static_assert(sizeof(ImDrawVert) == sizeof(ImmediateVertex));
static_assert(sizeof(ImDrawIdx) == sizeof(uint16_t));
}  // namespace

void SetSettingsOverlayFontPicker(FontPicker picker) { g_font_picker.store(picker); }
FontPicker GetSettingsOverlayFontPicker() { return g_font_picker.load(); }

ImGuiDrawer::ImGuiDrawer(Window* window, ImmediateDrawer* drawer)
    : window_(window), drawer_(drawer) {
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files to the working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsDark();
  if (window_ != nullptr && window_->sdl_window() != nullptr) {
    ImGui_ImplSDL2_InitForVulkan(window_->sdl_window());
  } else {
    // No window, no key events: any mapping keeps keyboard navigation valid.
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  }
}

ImGuiDrawer::~ImGuiDrawer() {
  ImGui::SetCurrentContext(context_);
  // Dialogs go first: their destructors unregister from this drawer.
  std::vector<ImGuiDialog*> all = dialogs_;
  // A dialog is in one list at a time, so joining the two deletes each once. The lists are emptied
  // and drawer_ is nulled first, which keeps the dialog destructors away from them.
  all.insert(all.end(), closing_.begin(), closing_.end());
  dialogs_.clear();
  closing_.clear();
  for (ImGuiDialog* d : all) {
    d->drawer_ = nullptr;
    delete d;
  }
  if (window_ != nullptr && window_->sdl_window() != nullptr) ImGui_ImplSDL2_Shutdown();
  // Texture destructors can call back into the drawer that made them, so the immediate drawer must
  // outlive this object.
  font_texture_.reset();
  ImGui::DestroyContext(context_);
}

ImFontAtlas* ImGuiDrawer::font_atlas() const { return context_ != nullptr ? ImGui::GetIO().Fonts : nullptr; }

void ImGuiDrawer::SetupFonts() {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Fonts added through font_atlas() before this call are kept; the built-in one is only a
  // fallback for an empty atlas.
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  if (drawer_ != nullptr) {
    font_texture_ = drawer_->CreateTexture(uint32_t(w), uint32_t(h), ImmediateTextureFilter::kLinear,
                                           false, pixels);
  }
  // ImGui hands this pointer back in each draw command that uses the font, and RenderDrawData
  // casts it to a texture again.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(font_texture_.get()));
}

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) {
  if (dialog == nullptr || std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) {
    return;
  }
  dialogs_.push_back(dialog);
}

void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) {
  auto it = std::find(dialogs_.begin(), dialogs_.end(), dialog);
  // A dialog that is unknown or already on its way out is ignored, so it can't be queued for
  // deletion twice.
  if (it == dialogs_.end()) return;
  dialogs_.erase(it);
  closing_.push_back(dialog);
  // During a frame the dialog may be the one whose OnDraw is running, so Draw deletes it later.
  // Outside a frame it dies here, before the call returns.
  if (!in_frame_) {
    std::vector<ImGuiDialog*> done;
    done.swap(closing_);
    for (ImGuiDialog* d : done) {
      d->drawer_ = nullptr;
      delete d;
    }
  }
}

void ImGuiDrawer::ProcessEvent(const SDL_Event& event) {
  // Without a window there is no platform backend to take events.
  if (window_ == nullptr || window_->sdl_window() == nullptr) return;
  ImGui::SetCurrentContext(context_);
  // This ImGui samples key state once per frame: a key released in the
  // frame it went down would never be seen, and of two keys going down in
  // one frame navigation takes only one. So a frame takes one key press;
  // later key events (and a release of that key) wait, in order, for the
  // following frames, as happens on a slow frame.
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
    // With A down, B down, A up in one frame, A goes through, B waits because a press was taken,
    // and A's release waits because the queue isn't empty. The next replay lets both through.
    const bool wait = !deferred_events_.empty() || (event.type == SDL_KEYDOWN && !down_this_frame_.empty()) ||
                      (event.type == SDL_KEYUP && std::find(down_this_frame_.begin(), down_this_frame_.end(),
                                                            event.key.keysym.scancode) != down_this_frame_.end());
    if (wait) {
      deferred_events_.push_back(event);
      return;
    }
    if (event.type == SDL_KEYDOWN) down_this_frame_.push_back(event.key.keysym.scancode);
  }
  ImGui_ImplSDL2_ProcessEvent(&event);
}

bool ImGuiDrawer::Draw(uint32_t width, uint32_t height) {
  if (dialogs_.empty() || width == 0 || height == 0) return false;
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (window_ != nullptr && window_->sdl_window() != nullptr) ImGui_ImplSDL2_NewFrame();
  // The SDL backend's NewFrame sets the display size from the window, so the target size has to be
  // written after it.
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  bool wants_pad = false;
  for (ImGuiDialog* d : dialogs_) wants_pad |= d->WantsGamepadNavigation();
  // The pad reaches ImGui's navigation from the runtime's input, not from
  // the SDL backend's own controller.
  std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
  if (wants_pad) {
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    auto set = [&](ImGuiNavInput_ input, uint16_t bit) {
      if (pad_buttons_ & bit) io.NavInputs[input] = 1.0f;
    };
    set(ImGuiNavInput_Activate, input::X_INPUT_GAMEPAD_A);
    set(ImGuiNavInput_Cancel, input::X_INPUT_GAMEPAD_B);
    set(ImGuiNavInput_Menu, input::X_INPUT_GAMEPAD_X);
    set(ImGuiNavInput_Input, input::X_INPUT_GAMEPAD_Y);
    set(ImGuiNavInput_DpadUp, input::X_INPUT_GAMEPAD_DPAD_UP);
    set(ImGuiNavInput_DpadDown, input::X_INPUT_GAMEPAD_DPAD_DOWN);
    set(ImGuiNavInput_DpadLeft, input::X_INPUT_GAMEPAD_DPAD_LEFT);
    set(ImGuiNavInput_DpadRight, input::X_INPUT_GAMEPAD_DPAD_RIGHT);
    set(ImGuiNavInput_FocusPrev, input::X_INPUT_GAMEPAD_LEFT_SHOULDER);
    set(ImGuiNavInput_FocusNext, input::X_INPUT_GAMEPAD_RIGHT_SHOULDER);
  } else {
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
  }
  in_frame_ = true;
  ImGui::NewFrame();
  // OnDraw may open or close dialogs and so change dialogs_. The copy keeps the loop valid, and a
  // dialog opened now is first drawn in the next frame.
  std::vector<ImGuiDialog*> now = dialogs_;
  for (ImGuiDialog* d : now) {
    // Closed by an earlier dialog in this same frame; it still exists, as its deletion waits for
    // the end of Draw.
    if (d->closing_) continue;
    if (!d->shown_) {
      d->shown_ = true;
      d->OnShow();
    }
    d->OnDraw(io);
  }
  ImGui::Render();
  in_frame_ = false;
  // Cleared before the replay, so one waiting press can pass. ProcessEvent puts the rest back into
  // deferred_events_, which the swap has emptied.
  down_this_frame_.clear();
  std::vector<SDL_Event> deferred;
  deferred.swap(deferred_events_);
  for (const SDL_Event& e : deferred) ProcessEvent(e);
  // Rendered before closed dialogs are deleted, since the draw lists may still point at textures
  // they own.
  RenderDrawData(width, height);
  std::vector<ImGuiDialog*> done;
  done.swap(closing_);
  for (ImGuiDialog* d : done) {
    d->drawer_ = nullptr;
    delete d;
  }
  return true;
}

void ImGuiDrawer::RenderDrawData(uint32_t width, uint32_t height) {
  ImDrawData* data = ImGui::GetDrawData();
  if (drawer_ == nullptr || data == nullptr) return;
  UIDrawContext ctx{width, height};
  drawer_->Begin(ctx, data->DisplaySize.x, data->DisplaySize.y);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    ImmediateDrawBatch batch;
    batch.vertices = reinterpret_cast<const ImmediateVertex*>(list->VtxBuffer.Data);
    batch.vertex_count = list->VtxBuffer.Size;
    batch.indices = list->IdxBuffer.Data;
    batch.index_count = list->IdxBuffer.Size;
    drawer_->BeginDrawBatch(batch);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      ImmediateDraw d;
      d.primitive_type = ImmediatePrimitiveType::kTriangles;
      // Offsets count from the start of this list's own buffers; the drawer adds where the batch
      // begins.
      d.count = cmd.ElemCount;
      d.index_offset = cmd.IdxOffset;
      d.base_vertex = cmd.VtxOffset;
      d.texture = reinterpret_cast<ImmediateTexture*>(cmd.GetTexID());
      d.scissor = true;
      // ClipRect holds two corners, not a size: (10, 20, 110, 70) with DisplayPos at zero becomes
      // left 10, top 20, width 100, height 50.
      d.scissor_left = cmd.ClipRect.x - data->DisplayPos.x;
      d.scissor_top = cmd.ClipRect.y - data->DisplayPos.y;
      d.scissor_width = cmd.ClipRect.z - cmd.ClipRect.x;
      d.scissor_height = cmd.ClipRect.w - cmd.ClipRect.y;
      drawer_->Draw(d);
    }
    drawer_->EndDrawBatch();
  }
  drawer_->End();
}

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) {
  // Only the pointer is stored here; OnShow waits for the first Draw, when the derived object is
  // complete.
  if (drawer_ != nullptr) drawer_->AddDialog(this);
}

ImGuiDialog::~ImGuiDialog() {
  if (drawer_ != nullptr) {
    auto& v = drawer_->dialogs_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    auto& c = drawer_->closing_;
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
  }
}

void ImGuiDialog::Close() {
  if (closing_) return;
  closing_ = true;
  // OnClose comes before RemoveDialog, which may delete this object; nothing may touch a member
  // after that call. The flag set above stops a Close made from within OnClose.
  OnClose();
  if (drawer_ != nullptr) drawer_->RemoveDialog(this);
}

}  // namespace rex::ui
