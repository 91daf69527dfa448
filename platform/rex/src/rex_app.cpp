// Stand-in for the recompilation kit's application framework.
#include "rex/rex_app.h"

#include <SDL.h>

#include <chrono>

#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "rex/input/input_system.h"
#include "rex/kit_flags.h"
#include "rex/logging.h"
#include "rex/presenter.h"
#include "rex/system/kernel_state.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/keybinds.h"
#include "rex/ui/windowed_app_context.h"

namespace rex {
namespace {
// Brings an application from its flags to a running guest module and keeps its window alive.
// Start-up settles paths, configuration and logging, then opens the window and its drawer, then
// builds the runtime, loads default.xex and queues the launch on the UI thread. It can pause
// between window and runtime when OnFinalizePaths returns nothing, and OnResume carries on from
// there. shutting_down_ stops a late resume or a queued launch once the end has begun. The On...
// hooks run at fixed points, so moving a step changes what a derived application finds ready.
constexpr char kKitTag[] = "[rirerod-v0.9.3.1-Release]";
// The dialog layer is drawn about 60 times a second.
constexpr auto kPresentInterval = std::chrono::milliseconds(16);
}  // namespace

ReXApp::ReXApp(ui::WindowedAppContext& ctx, std::string name, const PPCImageInfo& image,
               std::string usage)
    : ui::WindowedApp(ctx, std::move(name), std::move(usage)), image_(image) {}

// The dialog drawer goes first because it holds a plain pointer to the drawer owned by own_drawer_
// or presenter_. The presenter was created on the window, so it goes before the window too.
ReXApp::~ReXApp() {
  imgui_drawer_.reset();
  own_drawer_.reset();
  presenter_.reset();
  if (window_) window_->set_listener(nullptr);
}

bool ReXApp::OnInitialize() {
  if (!SetupEnvironment()) return false;
  if (!SetupPresentation()) return false;
  std::optional<PathConfig> paths =
      OnFinalizePaths(paths_, [this](PathConfig p) { OnResume(std::move(p)); });
  if (!paths) return true;  // paused: the main loop runs until resumed
  return ConstructRuntime(*paths) && LaunchModule();
}

void ReXApp::OnResume(PathConfig paths) {
  // A second resume is ignored. runtime_ is set even when its set-up fails, so a failed attempt is
  // not repeated either.
  if (shutting_down_ || runtime_) return;
  if (!ConstructRuntime(paths) || !LaunchModule()) {
    // OnInitialize has already returned true by now, so failure is recorded here and the main loop
    // is asked to quit.
    set_start_failed();
    app_context().QuitFromUIThread();
  }
}

void ReXApp::OnDestroy() {
  shutting_down_ = true;
  OnShutdown();
}

bool ReXApp::SetupEnvironment() {
  paths_ = PathConfigFromFlags();
  OnConfigurePaths(paths_);
  std::error_code ec;
  if (!paths_.config_file.empty() && std::filesystem::is_regular_file(paths_.config_file, ec)) {
    cvar::LoadConfig(paths_.config_file);
  }
  // Runs after the file is loaded, so the overrides land on top of its values. Logging starts
  // later still, and so uses the resulting log level.
  cvar::ReapplyOverrides();
  StartLogging(filesystem::GetExecutableFolder() / "logs");
  game_data_root_ = paths_.game_data_root;
  OnPostInitLogging();
  return true;
}

bool ReXApp::SetupPresentation() {
  runtime_config_ = RuntimeConfig{};
  runtime_config_.gpu_plugin = flags::gpu_plugin();
  // The hook may change the plug-in, input and graphics choices, so it runs before any of them is
  // read.
  OnPreSetup(runtime_config_);
  if (runtime_config_.enable_input) {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      // Not fatal: the application goes on without controllers.
      REX_WARN(LogCore(), "Game controllers unavailable: {}", SDL_GetError());
    }
    if (!runtime_config_.input_system) {
      runtime_config_.input_system = std::make_shared<input::InputSystem>();
    }
  }

  std::unique_ptr<graphics::GraphicsSystem> graphics;
  if (runtime_config_.graphics_factory) graphics = runtime_config_.graphics_factory();

  // The saved window size and full-screen switch apply at start.
  window_ = ui::Window::Create(app_context(), name() + " " + kKitTag,
                               static_cast<uint32_t>(flags::window_width()),
                               static_cast<uint32_t>(flags::window_height()));
  if (!window_) {
    REX_ERROR(LogCore(), "Main window could not be created: {}", SDL_GetError());
    return false;
  }
  window_->set_listener(this);
  app_context().AddEventHandler([this](const SDL_Event& e) {
    if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
      if (auto& in = runtime_config_.input_system) {
        // SDL puts a device index in which for an added controller but an instance id for a
        // removed one, so the two values are not interchangeable.
        if (e.type == SDL_CONTROLLERDEVICEADDED) in->OnControllerAdded(e.cdevice.which);
        else in->OnControllerRemoved(e.cdevice.which);
      }
      return;
    }
    if (imgui_drawer_) imgui_drawer_->ProcessEvent(e);
    if (window_) window_->HandleEvent(e);
  });
  window_->Open();
  if (flags::fullscreen()) window_->SetFullscreen(true);

  if (graphics) {
    // A supplied graphics system draws its own frames; this stand-in's
    // dialog layer has no way into it.
    graphics_keepalive_ = std::move(graphics);
  } else if (!runtime_config_.gpu_plugin.empty()) {
    if (runtime_config_.gpu_plugin == "xenos") {
      std::string error;
      presenter_ = Presenter::Create(window_.get(), &error);
      if (!presenter_) REX_WARN(LogCore(), "GPU path unavailable: {}", error);
      // If creation failed this is null, and start-up continues without the dialog layer.
      drawer_ = presenter_.get();
    } else {
      REX_WARN(LogCore(), "Unknown GPU plug-in '{}'", runtime_config_.gpu_plugin);
    }
  } else {
    own_drawer_ = OnCreateImmediateDrawer();
    drawer_ = own_drawer_.get();
  }

  ui::RegisterBind("bind_fullscreen", "F11", "Toggle full screen", [this] {
    if (window_) window_->SetFullscreen(!window_->IsFullscreen());
  });
  if (drawer_ != nullptr) {
    imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(window_.get(), drawer_);
    // Fonts are added to the atlas before SetupFonts processes it, and dialogs come last so that
    // they find the fonts ready.
    OnConfigureFonts(imgui_drawer_->font_atlas());
    imgui_drawer_->SetupFonts();
    OnCreateDialogs(imgui_drawer_.get());
  }
  app_context().AddTick([this] { UiTick(); });
  return true;
}

// Runs on each pass of the main loop but draws at most once per interval: after a frame at 100 ms,
// a tick at 110 ms returns and one at 116 ms draws. The dialogs are drawn before Present so that
// they belong to the frame being shown.
void ReXApp::UiTick() {
  if (!presenter_ || !window_ || !window_->IsOpen()) return;
  static auto last = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < kPresentInterval) return;
  // Counted from this frame, not from the due time, so a long stall is not followed by a burst of
  // frames.
  last = now;
  if (imgui_drawer_) {
    uint16_t buttons = 0;
    if (auto& in = runtime_config_.input_system) {
      for (uint32_t i = 0; i < 4; ++i) {
        input::X_INPUT_STATE s;
        if (in->GetState(i, &s) == input::X_ERROR_SUCCESS) {
          // The stored value is in guest byte order, so it is swapped before merging. Pads are
          // combined with OR: 0x0010 on one and 0x1000 on another give 0x1010, which lets any of
          // the four drive the dialogs.
          buttons |= static_cast<uint16_t>(__builtin_bswap16(s.gamepad.buttons));
        }
      }
    }
    imgui_drawer_->SetGamepadButtons(buttons);
    imgui_drawer_->Draw(window_->GetPixelWidth(), window_->GetPixelHeight());
  }
  presenter_->Present();
}

bool ReXApp::ConstructRuntime(const PathConfig& paths) {
  paths_ = paths;
  // An empty folder keeps the one chosen in SetupEnvironment.
  if (!paths.game_data_root.empty()) game_data_root_ = paths.game_data_root;
  runtime_ = std::make_unique<Runtime>(paths_, runtime_config_);
  std::string error;
  if (!runtime_->Setup(image_, &error)) {
    REX_ERROR(LogCore(), "Runtime set-up failed: {}", error);
    return false;
  }
  if (!OnLoadXexImage(game_data_root_ / "default.xex")) return false;
  OnPostLoadXexImage();
  OnPostSetup();
  return true;
}

bool ReXApp::OnLoadXexImage(const std::filesystem::path& image_path) {
  std::string error;
  if (!runtime_->LoadXexImage(image_path, &error)) {
    REX_ERROR(LogCore(), "Failed to load the default module: {}", error);
    return false;
  }
  return true;
}

// The true returned here means that the launch was queued, not that it worked. A launch failure is
// reported from the callback, by marking the start as failed and quitting.
bool ReXApp::LaunchModule() {
  app_context().CallInUIThread([this] {
    // The state is checked when the callback runs, as the application may have begun to shut down
    // since it was queued.
    if (shutting_down_ || !runtime_) return;
    OnPreLaunchModule();
    std::string error;
    if (!runtime_->LaunchModule(&error)) {
      REX_ERROR(LogCore(), "Module launch failed: {}", error);
      set_start_failed();
      app_context().QuitFromUIThread();
      return;
    }
    OnPostLaunchModule();
  });
  return true;
}

void ReXApp::OnKeyDown(const std::string& key_name) { ui::DispatchKeyBinding(key_name); }

void ReXApp::OnWindowClosing() {
  shutting_down_ = true;
  // The window can close while start-up is paused, when there is no runtime yet.
  if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
  REX_INFO(LogCore(), "Main window closed; ending");
  ui::EndProcess(0);
}

}  // namespace rex
