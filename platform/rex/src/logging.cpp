// Stand-in for the recompilation kit's logging: category loggers over spdlog.
#include "rex/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "rex/filesystem.h"
#include "rex/kit_flags.h"

namespace rex {
namespace {

// Maps small integer category ids to spdlog loggers that share one set of sinks. Categories may be
// registered before or after logging starts: early ones are kept as names until StartLogging
// builds their loggers, and later ones get a logger at once. An id is an index into both vectors,
// so entries are appended and never removed or reordered. The mutex guards all of this state, and
// the functions that touch it take the lock first.
struct LogState {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;  // parallel to names once started
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  bool started = false;
};

// Built on first use, so a category can be registered from another file's static initialiser
// whatever the initialisation order.
LogState& State() {
  static LogState state;
  return state;
}

// Call with the mutex held and the sinks complete, because the logger copies the sink list.
// Messages below warn may stay buffered until a warning or FlushLogs.
std::shared_ptr<spdlog::logger> MakeLogger(LogState& s, const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  logger->set_level(s.level);
  logger->set_pattern("[%H:%M:%S.%e] [%n] [%l] [%s:%#] %v");
  logger->flush_on(spdlog::level::warn);
  return logger;
}

// Writes to out only on a match, so callers can pass the live level and keep it when the name is
// unknown. Matching is case-sensitive.
bool LevelFromName(std::string_view name, spdlog::level::level_enum* out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const auto& [n, l] : kLevels) {
    if (n == name) {
      *out = l;
      return true;
    }
  }
  return false;
}

}  // namespace

// Registering a name twice returns the first id, so separate modules can share a category by name.
LogCategoryId RegisterLogCategory(std::string_view name) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (s.names[i] == name) return static_cast<LogCategoryId>(i);
  }
  s.names.emplace_back(name);
  if (s.started) s.loggers.push_back(MakeLogger(s, s.names.back()));
  return static_cast<LogCategoryId>(s.names.size() - 1);
}

spdlog::logger* GetLoggerRaw(LogCategoryId id) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  // Null tells the caller that logging has not started or that the id is unknown.
  if (!s.started || id < 0 || static_cast<size_t>(id) >= s.loggers.size()) return nullptr;
  return s.loggers[id].get();
}

void StartLogging(const std::filesystem::path& log_folder) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.started) return;
  LevelFromName(flags::log_level(), &s.level);
  s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  const auto add_file = [&](const std::string& path) {
    try {
      // Appended: another process (a parent, a child) may write the same file.
      s.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
    } catch (const spdlog::spdlog_ex& e) {
      fprintf(stderr, "log: cannot open %s: %s\n", path.c_str(), e.what());
    }
  };
  if (!log_folder.empty()) {
    std::error_code ec;
    // Failure is not thrown: opening the file then fails in add_file, which reports it, and the
    // stderr sink still works.
    std::filesystem::create_directories(log_folder, ec);
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tm);
    // The process id keeps two processes started within the same second from sharing a name.
    const std::string name = filesystem::GetExecutablePath().stem().string() + "_" + stamp + "_" +
                             std::to_string(getpid()) + ".log";
    add_file((log_folder / name).string());
  }
  if (!flags::log_file().empty()) add_file(flags::log_file());
  // Must come after the last sink is added, since loggers made earlier would miss it.
  for (const auto& name : s.names) s.loggers.push_back(MakeLogger(s, name));
  s.started = true;
}

bool LoggingStarted() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return s.started;
}

void SetLogLevel(std::string_view level_name) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  // Before the start there are no loggers yet, so just the stored level changes.
  if (!LevelFromName(level_name, &s.level)) return;
  for (auto& l : s.loggers) l->set_level(s.level);
}

void FlushLogs() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  for (auto& l : s.loggers) l->flush();
}

LogCategoryId LogCore() {
  static const LogCategoryId id = RegisterLogCategory("core");
  return id;
}
LogCategoryId LogCpu() {
  static const LogCategoryId id = RegisterLogCategory("cpu");
  return id;
}
LogCategoryId LogGpu() {
  static const LogCategoryId id = RegisterLogCategory("norvi_gpu");
  return id;
}

}  // namespace rex
