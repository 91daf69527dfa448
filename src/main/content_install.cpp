// The frame capture thread and the install of bundled content packages.
#include "main/content_install.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "main/app_keys.h"
#include "main/morvex_app.h"
#include "rex/filesystem.h"
#include "rex/logging.h"
#include "rex/system/kernel_state.h"
#include "rex/system/xam_content.h"

namespace morvex {
namespace content {

// Compares four raw bytes without a terminator, hence memcmp and not a string compare; the space
// in "CON " is the fourth byte.
bool IsPackageMagic(const char magic[4]) {
  return std::memcmp(magic, "CON ", 4) == 0 || std::memcmp(magic, "LIVE", 4) == 0 ||
         std::memcmp(magic, "PIRS", 4) == 0;
}

// Packages are recognised by their first four bytes, not by name or extension. The install result
// is only logged, so one refused package does not keep the later ones from being tried.
void InstallPackagesIn(const std::filesystem::path& folder, const InstallFn& install) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec) || ec) return;
  std::filesystem::recursive_directory_iterator it(
      folder, std::filesystem::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const bool regular = it->is_regular_file(ec);
    if (ec) break;
    if (!regular) continue;
    std::ifstream in(it->path(), std::ios::binary);
    char magic[4];
    // A file shorter than four bytes fails this read and is passed over.
    if (!in.read(magic, 4)) continue;
    if (!IsPackageMagic(magic)) continue;
    const uint32_t result = install(it->path());
    REX_INFO(rex::LogCore(), "DLC: InstallContent('{}') -> {:#010x}", it->path().filename().string(),
             result);
  }
}

bool WritePpm(const std::filesystem::path& path, const renderer_glue::RawImage& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
  std::vector<char> row(size_t(image.width) * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    // Source rows lie `stride` bytes apart, which may be more than width * 4, so each row start is
    // computed from the stride. Pixels shrink from four bytes to three: pixel 1 is read from bytes
    // 4 to 6 and written to 3 to 5, and the fourth byte is dropped.
    const uint8_t* src = image.data.data() + size_t(y) * image.stride;
    for (uint32_t x = 0; x < image.width; ++x) {
      row[x * 3 + 0] = static_cast<char>(src[x * 4 + 0]);
      row[x * 3 + 1] = static_cast<char>(src[x * 4 + 1]);
      row[x * 3 + 2] = static_cast<char>(src[x * 4 + 2]);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  // Pushes buffered bytes out so that a late write error, such as a full disk, shows in the stream
  // state returned next.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace content

void MorvexApp::StartNorviCapture() {
  if (flags::morvex_norvi_capture_path().empty()) return;
  const std::string path = flags::morvex_norvi_capture_path();
  const int32_t delay = flags::morvex_norvi_capture_after_s();
  // Path and delay are copied in, but the stop flag is read through `this`, so the thread has to
  // be joined before the object goes away.
  capture_thread_ = std::thread([this, path, delay] {
    if (delay >= 1) {
      for (int64_t step = 0; !capture_stop_.load(std::memory_order_acquire); ++step) {
        // Waiting in 100 ms steps lets a stop request take effect quickly instead of after the
        // whole delay. The product is formed in 64 bits so that a large delay cannot overflow.
        if (step >= int64_t{delay} * 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // The loop above also ends on a stop request, and that must not lead to a capture.
    if (capture_stop_.load(std::memory_order_acquire)) return;
    renderer_glue::RawImage image;
    if (!renderer_glue::CaptureFrame(image, 2000)) {
      REX_ERROR(rex::LogCore(), "Norvi capture: no frame within 2 s");
      return;
    }
    if (!content::WritePpm(std::filesystem::u8path(path), image)) {
      REX_ERROR(rex::LogCore(), "Norvi capture: cannot write {}", path);
      return;
    }
    REX_INFO(rex::LogCore(), "Norvi capture: {}x{} frame at {} s written to {}", image.width,
             image.height, delay, path);
  });
}

void MorvexApp::InstallBundledDlc() {
  const std::filesystem::path folder = rex::filesystem::GetExecutableFolder() / "dlc";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec) || ec) return;
  rex::system::KernelState* ks = rex::system::kernel_state();
  rex::system::xam::ContentManager* cm = ks != nullptr ? ks->content_manager() : nullptr;
  // Needs a running kernel state with a content manager; called before that, it installs nothing
  // and logs nothing.
  if (cm == nullptr) return;
  content::InstallPackagesIn(folder, [cm](const std::filesystem::path& p) { return cm->InstallContent(p); });
}

}  // namespace morvex
