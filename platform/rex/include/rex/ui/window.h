// Stand-in for the recompilation kit's main window (over SDL2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct SDL_Window;
union SDL_Event;

namespace rex::ui {

class WindowedAppContext;

// What the window tells its owner. UI thread.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // The user or the program asked to close; the window closes after this.
  virtual void OnWindowCloseRequested() {}
  // The window is closing (after the request).
  virtual void OnWindowClosing() {}
  virtual void OnWindowResized(uint32_t width, uint32_t height) {}
  virtual void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) {}
  virtual void OnWindowFocusChanged(bool focused) {}
  virtual void OnWindowMinimized() {}
  virtual void OnWindowRestored() {}
  // A key went down: SDL's key name ("Escape", "F2").
  virtual void OnKeyDown(const std::string& key_name) {}
};

class Window {
 public:
  // UI thread. The window is created hidden; Open shows it.
  static std::unique_ptr<Window> Create(WindowedAppContext& context, std::string title,
                                        uint32_t width, uint32_t height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool Open();
  bool IsOpen() const { return open_; }
  // Closes through the same path as the user's close button.
  void RequestClose();

  void SetTitle(const std::string& title);
  const std::string& title() const { return title_; }
  void SetFullscreen(bool fullscreen);
  bool IsFullscreen() const;

  // Drawable size in pixels.
  uint32_t GetPixelWidth() const;
  uint32_t GetPixelHeight() const;

  SDL_Window* sdl_window() const { return window_; }
  // The X11 window id (as a pointer-sized value) and display, null when
  // the platform has none.
  void* native_handle() const;
  void* native_display() const;

  void set_listener(WindowListener* listener) { listener_ = listener; }
  // Handed every SDL event by the context's loop.
  void HandleEvent(const SDL_Event& event);

 private:
  Window() = default;
  SDL_Window* window_ = nullptr;
  uint32_t window_id_ = 0;
  std::string title_;
  bool open_ = false;
  bool closing_ = false;
  WindowListener* listener_ = nullptr;
};

}  // namespace rex::ui
