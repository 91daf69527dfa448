// Draw timing and the rectangle-list fallback switch.
//
// The answers are fixed at their first question (once-guards, any thread);
// the counters are atomics taken by exchange at each report.
#pragma once

#include <cstdint>

namespace morvex::norvi_timing {

enum class Part : uint32_t { kDraw = 0, kPipelineBind = 1, kDrawCommand = 2, kSubmit = 3 };

bool RectFallbackPlain();
bool On();
void Add(Part part, uint64_t nanoseconds);
void CountDraw(bool rect_list, bool tessellated);
void CountBind();
void Report(double seconds, uint64_t render_frames);
uint64_t SteadyNs();

class Scope {
 public:
  explicit Scope(Part part);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  uint32_t part_;
  bool on_;
  uint64_t start_ = 0;
};

}  // namespace morvex::norvi_timing
