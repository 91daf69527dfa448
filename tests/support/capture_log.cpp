// Stands for the kit's logger lookup in the shader tests: one logger for
// every category, writing into a list instead of the console.
#include "capture_log.h"

#include <rex/logging.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

namespace {

// Log messages from every category end up in one list, because each lookup returns the same logger
// with this sink behind it. TakeLogLines swaps the list out, so a call returns what was logged
// since the previous one. The sink and logger are built on first use, which lets code log before
// main starts.
class ListSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Take() {
    // base_sink holds this mutex while it calls sink_it_, so the swap cannot race with a thread
    // that is logging.
    std::lock_guard lock(this->mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

std::shared_ptr<ListSink>& Sink() {
  static auto sink = std::make_shared<ListSink>();
  return sink;
}

spdlog::logger& Logger() {
  static spdlog::logger logger("captured", Sink());
  // spdlog's default level is info, which would drop debug and trace messages.
  logger.set_level(spdlog::level::trace);
  return logger;
}

}  // namespace

namespace rex {
LogCategoryId RegisterLogCategory(std::string_view) { return 0; }
spdlog::logger* GetLoggerRaw(LogCategoryId) { return &Logger(); }
LogCategoryId LogCore() { return 0; }
LogCategoryId LogCpu() { return 0; }
LogCategoryId LogGpu() { return 0; }
}  // namespace rex

namespace norvi::gpu::testing {

std::vector<std::string> TakeLogLines() { return Sink()->Take(); }

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace norvi::gpu::testing
