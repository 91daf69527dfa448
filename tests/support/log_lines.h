// Test support: the lines one log category writes while the capture lives.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

#include "rex/logging.h"

namespace norvi::gpu::testing {

class LogLines {
 public:
  explicit LogLines(rex::LogCategoryId category, size_t capacity = 1024) {
    if (!rex::LoggingStarted()) rex::StartLogging();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity);
    sink_->set_pattern("%v");
    logger_ = rex::GetLoggerRaw(category);
    if (logger_) {
      logger_->set_level(spdlog::level::info);
      logger_->sinks().push_back(sink_);
    }
  }
  ~LogLines() {
    if (logger_) logger_->sinks().pop_back();
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines beginning with `prefix` logged since the last call (while
  // fewer lines than the capacity are logged in all).
  std::vector<std::string> Take(const std::string& prefix) {
    std::vector<std::string> out;
    const std::vector<std::string> all = sink_->last_formatted();
    for (size_t i = taken_; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i]);
    }
    taken_ = all.size();
    return out;
  }
  // Lines holding `text`.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::logger* logger_ = nullptr;
  size_t taken_ = 0;
};

}  // namespace norvi::gpu::testing
