// The desktop's open panel for the setup page, without blocking the UI
// thread: the desktop portal's FileChooser over D-Bus, else zenity, run on
// the picker's own thread.
//
// Threads: Open, pending, Poll and the destructor are the UI thread's; the
// picker thread writes the result under the state's mutex. At most one
// panel at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace morvex::launcher {

class FilePicker {
 public:
  enum class Result : int32_t { None = 0, Open = 1, Picked = 2, Cancelled = 3, Failed = 4 };
  struct State;

  FilePicker();
  // Closes an open panel (the portal request, or zenity) and joins.
  ~FilePicker();
  FilePicker(const FilePicker&) = delete;
  FilePicker& operator=(const FilePicker&) = delete;

  // Starts a panel unless one shows; returns at once. `folders` picks one
  // folder, else one file (limited to `extension` when not empty, in any
  // letter case). `parent` is the X11 window id of the main window, or 0.
  void Open(bool folders, const std::string& title, const std::string& extension, uintptr_t parent = 0);
  // True while a panel shows.
  bool pending() const;
  // Reports a result once: Picked fills `path`, Failed `message`; after
  // Picked, Cancelled or Failed the state is None again.
  Result Poll(std::filesystem::path& path, std::string& message);

 private:
  std::unique_ptr<State> state_;
};

// The portal's %-encoded file URI as a path; false for any other URI.
bool PathFromFileUri(const std::string& uri, std::filesystem::path& path);

}  // namespace morvex::launcher
