// Stand-in for the recompilation kit's main window (over SDL2).
#include "rex/ui/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "rex/logging.h"

namespace rex::ui {

// Wraps one SDL window and turns SDL events into listener calls. Create builds the window hidden
// and gives back null if SDL can't make one even without Vulkan; Open then shows it. HandleEvent
// uses the window id stored at creation to pick out this window's events. Both an application quit
// and the window's own close event lead to RequestClose, which tells the listener and hides the
// window. The SDL window itself lives until the destructor.
std::unique_ptr<Window> Window::Create(WindowedAppContext& context, std::string title,
                                       uint32_t width, uint32_t height) {
  std::unique_ptr<Window> w(new Window());
  w->title_ = std::move(title);
  const uint32_t flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  w->window_ = SDL_CreateWindow(w->title_.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(width), static_cast<int>(height),
                                flags | SDL_WINDOW_VULKAN);
  // Without a usable Vulkan the window still opens; only the GPU path is lost.
  if (w->window_ == nullptr) {
    // Logged before the second attempt, which could overwrite SDL's error text.
    REX_WARN(LogCore(), "Main window without Vulkan: {}", SDL_GetError());
    w->window_ = SDL_CreateWindow(w->title_.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  static_cast<int>(width), static_cast<int>(height), flags);
  }
  if (w->window_ == nullptr) return nullptr;
  w->window_id_ = SDL_GetWindowID(w->window_);
  return w;
}

Window::~Window() {
  if (window_ != nullptr) SDL_DestroyWindow(window_);
}

bool Window::Open() {
  if (window_ == nullptr) return false;
  SDL_ShowWindow(window_);
  open_ = true;
  return true;
}

void Window::RequestClose() {
  if (!open_ || closing_) return;
  // Set before the callbacks, so a listener that calls RequestClose again returns at the check
  // above instead of recursing.
  closing_ = true;
  if (listener_ != nullptr) listener_->OnWindowCloseRequested();
  // Tested again because the first callback may have changed listener_.
  if (listener_ != nullptr) listener_->OnWindowClosing();
  open_ = false;
  SDL_HideWindow(window_);
}

void Window::SetTitle(const std::string& title) {
  title_ = title;
  if (window_ != nullptr) SDL_SetWindowTitle(window_, title_.c_str());
}

void Window::SetFullscreen(bool fullscreen) {
  if (window_ != nullptr) SDL_SetWindowFullscreen(window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

bool Window::IsFullscreen() const {
  // SDL's desktop-fullscreen value includes the plain fullscreen bit, so the non-zero test matches
  // either mode.
  return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
}

uint32_t Window::GetPixelWidth() const {
  int w = 0, h = 0;
  // Pixels, not window units: a 1280-unit window on a 2x display gives 2560. Without a window the
  // result stays 0.
  if (window_ != nullptr) SDL_Vulkan_GetDrawableSize(window_, &w, &h);
  return static_cast<uint32_t>(w);
}

uint32_t Window::GetPixelHeight() const {
  int w = 0, h = 0;
  if (window_ != nullptr) SDL_Vulkan_GetDrawableSize(window_, &w, &h);
  return static_cast<uint32_t>(h);
}

void* Window::native_handle() const {
  SDL_SysWMinfo info;
  // SDL reads the version from the struct to learn its layout, so it must be filled in before the
  // query.
  SDL_VERSION(&info.version);
  if (window_ == nullptr || !SDL_GetWindowWMInfo(window_, &info)) return nullptr;
#if defined(SDL_VIDEO_DRIVER_X11)
  // An X11 window is an integer id, so the pointer only carries its value and must not be
  // dereferenced.
  if (info.subsystem == SDL_SYSWM_X11) return reinterpret_cast<void*>(info.info.x11.window);
#endif
  return nullptr;
}

void* Window::native_display() const {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window_ == nullptr || !SDL_GetWindowWMInfo(window_, &info)) return nullptr;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11) return info.info.x11.display;
#endif
  return nullptr;
}

void Window::HandleEvent(const SDL_Event& e) {
  // A quit event has no window id, so it is handled ahead of the id checks.
  if (e.type == SDL_QUIT) {
    RequestClose();
    return;
  }
  // SDL names the keyboard-focus window; keys sent to this window while
  // none has the focus come with 0.
  if (e.type == SDL_KEYDOWN && (e.key.windowID == window_id_ || e.key.windowID == 0) &&
      e.key.repeat == 0) {
    if (listener_ != nullptr) listener_->OnKeyDown(SDL_GetKeyName(e.key.keysym.sym));
    return;
  }
  // Repeated key presses also end here. Past this line listener_ is set, so the cases use it
  // unchecked.
  if (e.type != SDL_WINDOWEVENT || e.window.windowID != window_id_ || listener_ == nullptr) return;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_CLOSE:
      RequestClose();
      break;
    case SDL_WINDOWEVENT_RESIZED:
      listener_->OnWindowResized(static_cast<uint32_t>(e.window.data1),
                                 static_cast<uint32_t>(e.window.data2));
      break;
    // The event's own data is in window units, so the pixel size is queried afresh.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      listener_->OnWindowPixelSizeChanged(GetPixelWidth(), GetPixelHeight());
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      listener_->OnWindowFocusChanged(true);
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      listener_->OnWindowFocusChanged(false);
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      listener_->OnWindowMinimized();
      break;
    case SDL_WINDOWEVENT_RESTORED:
      listener_->OnWindowRestored();
      break;
    default:
      break;
  }
}

}  // namespace rex::ui
