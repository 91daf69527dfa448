// Stand-in for the recompilation kit's logging: category loggers over spdlog.
#pragma once

#include <filesystem>

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace rex {

using LogCategoryId = int;

// Registers (or finds) a named category. Safe during static initialisation
// and from any thread; the same name always answers the same id.
LogCategoryId RegisterLogCategory(std::string_view name);

// The category's logger, or null before logging has started. Callers test
// the level before formatting (the REX_LOG macros do).
spdlog::logger* GetLoggerRaw(LogCategoryId id);

// Starts logging: creates one logger per registered category (and for
// categories registered later), at the level the `log_level` key names.
// Writes to standard error, to a file of this process's own in
// `log_folder` when one is given (created when missing; named after the
// program, the start time and the process id, so child processes never
// overwrite it), and, when `log_file` is set, appends to that file.
void StartLogging(const std::filesystem::path& log_folder = {});
bool LoggingStarted();
// Applies a level name ("trace" ... "off"); unknown names leave it as it was.
void SetLogLevel(std::string_view level_name);
void FlushLogs();

// The kit's three well-known categories.
LogCategoryId LogCore();
LogCategoryId LogCpu();
LogCategoryId LogGpu();  // "norvi_gpu"

}  // namespace rex

#define REX_LOG(category, level, ...)                                           \
  do {                                                                          \
    if (::spdlog::logger* rex_log_l_ = ::rex::GetLoggerRaw(category);           \
        rex_log_l_ != nullptr && rex_log_l_->should_log(level)) {               \
      rex_log_l_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, \
                      level, __VA_ARGS__);                                      \
    }                                                                           \
  } while (0)

#define REX_TRACE(category, ...) REX_LOG(category, ::spdlog::level::trace, __VA_ARGS__)
#define REX_DEBUG(category, ...) REX_LOG(category, ::spdlog::level::debug, __VA_ARGS__)
#define REX_INFO(category, ...) REX_LOG(category, ::spdlog::level::info, __VA_ARGS__)
#define REX_WARN(category, ...) REX_LOG(category, ::spdlog::level::warn, __VA_ARGS__)
#define REX_ERROR(category, ...) REX_LOG(category, ::spdlog::level::err, __VA_ARGS__)
#define REX_CRITICAL(category, ...) REX_LOG(category, ::spdlog::level::critical, __VA_ARGS__)
