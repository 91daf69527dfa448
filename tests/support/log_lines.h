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

  // Every line kept, oldest first, each with its line break.
  std::vector<std::string> Lines() const { return sink_->last_formatted(); }
  // Lines holding `text`.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::logger* logger_ = nullptr;
};

}  // namespace norvi::gpu::testing
