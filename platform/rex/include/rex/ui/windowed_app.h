// Stand-in for the recompilation kit's windowed application base and the
// program entry that drives it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace rex::ui {

class WindowedAppContext;

class WindowedApp {
 public:
  virtual ~WindowedApp() = default;
  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;

  // UI thread. False: start-up failed; the entry then runs pending UI
  // work, calls OnDestroy, destroys the application and exits with 1.
  virtual bool OnInitialize() = 0;
  virtual void OnDestroy() {}

  WindowedAppContext& app_context() const { return app_context_; }
  const std::string& name() const { return name_; }
  const std::string& usage() const { return usage_; }
  // Set when a start-up step that ran after OnInitialize (a resumed
  // start-up) failed; the entry then takes the failed start-up path.
  bool start_failed() const { return start_failed_; }

 protected:
  WindowedApp(WindowedAppContext& app_context, std::string name, std::string usage = {})
      : app_context_(app_context), name_(std::move(name)), usage_(std::move(usage)) {}

  void set_start_failed() { start_failed_ = true; }

 private:
  WindowedAppContext& app_context_;
  bool start_failed_ = false;
  std::string name_;
  std::string usage_;
};

using WindowedAppCreator = std::function<std::unique_ptr<WindowedApp>(WindowedAppContext&)>;

// Supplied by the program: the factory of its application.
WindowedAppCreator GetWindowedAppCreator();

// The program entry's body (the entry object calls it from main): keys
// from the environment and the command line, SDL video, the application,
// its start-up, the main loop. Answers the exit status.
int RunWindowedApp(int argc, char** argv, const WindowedAppCreator& creator);

// Ends the process at once with `status` after flushing the log and the
// standard streams; no destructors run.
[[noreturn]] void EndProcess(int status);

}  // namespace rex::ui
