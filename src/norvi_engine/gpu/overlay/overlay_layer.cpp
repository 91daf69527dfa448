// Overlay dialog layer: registration and the per-present drawing step.
#include "gpu/overlay/overlay_layer.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace norvi::gpu::overlay {
namespace {

struct DialogList {
  std::mutex mutex;
  std::vector<Dialog*> dialogs;  // not owned
};
DialogList& Dialogs() {
  static DialogList d;
  return d;
}

// Texture requests and the draw list would live under this lock; nothing
// in this program fills them.
std::mutex& LayerMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool Start(Poster) { return false; }
void Stop() {}

void AddDialog(Dialog* dialog) {
  if (dialog == nullptr) return;
  DialogList& d = Dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (std::find(d.dialogs.begin(), d.dialogs.end(), dialog) == d.dialogs.end()) d.dialogs.push_back(dialog);
}

void RemoveDialog(Dialog* dialog) {
  DialogList& d = Dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.dialogs.erase(std::remove(d.dialogs.begin(), d.dialogs.end(), dialog), d.dialogs.end());
}

size_t DialogCount() {
  DialogList& d = Dialogs();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.dialogs.size();
}

void DrawLocked(plume::RenderCommandList*, uint32_t, uint32_t) {
  // Both lists stay empty: taking the lock is the whole step.
  std::lock_guard<std::mutex> lock(LayerMutex());
}

}  // namespace norvi::gpu::overlay
