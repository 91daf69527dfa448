/*
 * Answers queries with zero or empty text and ignores notes; NextRelease also accepts a null
 * `known`.
 */
#include "display_sync.h"

namespace quelm::display_sync {

uint32_t DefaultWindowDisplay() { return 0; }
void Start() {}
uint64_t NextRelease(uint64_t, uint64_t, uint64_t, bool* known) {
  if (known != nullptr) *known = false;
  return 0;
}
void NoteRelease(uint64_t, bool) {}
void NotePresented(uint64_t) {}
std::string Report() { return {}; }

}  // namespace quelm::display_sync
