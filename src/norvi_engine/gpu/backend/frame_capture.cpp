// Frame capture to file: the request holder, the answer inside a present and the PPM writer.
#include "gpu/backend/frame_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/scanout.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {

// Lets one thread ask for a picture of a presented frame and sleep until the presenting thread has
// made it. CaptureFrame raises the request counter and waits; AnswerFrameCaptureLocked, run inside
// a present, notices that the counter differs from last_served, scans the image into an offscreen
// target, reads it back and publishes the result under the mutex. One answer serves every request
// counted before it began, so several waiters can share a picture. The GPU objects are kept
// between captures and remade when the size or device changes. WritePpm stands apart from this
// exchange and turns a picture into a file.
struct FrameCapture {
  std::mutex mutex;
  std::condition_variable cv;
  // Atomic so that a present can see there is nothing to answer without taking the mutex.
  std::atomic<uint64_t> requests{0};
  // Guarded by mutex.
  uint64_t served = 0;
  bool ok = false;
  RawImage picture;
  // [render]: the presenting thread's own.
  uint64_t last_served = 0;
  // Compared with the current device to notice that the objects below belong to another one.
  plume::RenderDevice* device = nullptr;
  std::unique_ptr<plume::RenderTexture> target;
  std::unique_ptr<plume::RenderFramebuffer> framebuffer;
  std::unique_ptr<plume::RenderBuffer> readback;
  uint32_t width = 0, height = 0, pitch = 0;
};

FrameCapture& Holder() {
  static FrameCapture c;
  return c;
}

// Vulkan objects whose creation failed come back without a handle.
bool Made(plume::RenderDevice* device, const plume::RenderTexture* texture) {
  return texture && (plume::VulkanNativeDevice(device) == VK_NULL_HANDLE || TextureCreated(texture));
}

void DropTarget(FrameCapture& c) {
  // Each answer waits for the GPU, so these are idle; they still go
  // through the frame slot like every other GPU object.
  Video::RetireLocked(std::move(c.readback));
  Video::RetireLocked(std::move(c.framebuffer));
  Video::RetireLocked(std::move(c.target));
  c.width = c.height = c.pitch = 0;
}

bool EnsureTarget(VideoState& s, FrameCapture& c, uint32_t w, uint32_t h) {
  // The first capture also comes through here, with nothing to release yet.
  if (c.device != s.device.get()) {
    // Made for an earlier device (tests): let go without destruction.
    (void)c.readback.release();
    (void)c.framebuffer.release();
    (void)c.target.release();
    c.width = c.height = c.pitch = 0;
    c.device = s.device.get();
  }
  if (c.target && c.framebuffer && c.readback && c.width == w && c.height == h) return true;
  DropTarget(c);
  c.target = s.device->createTexture(
      plume::RenderTextureDesc::Texture2D(w, h, 1, plume::RenderFormat::B8G8R8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
  if (Made(s.device.get(), c.target.get())) {
    c.target->setName("norvi capture target");
    const plume::RenderTexture* color = c.target.get();
    plume::RenderFramebufferDesc fd;
    fd.colorAttachments = &color;
    fd.colorAttachmentsCount = 1;
    c.framebuffer = s.device->createFramebuffer(fd);
  }
  // In pixels: a width of 1270 gives a pitch of 1280, so a row takes 5120 bytes in the buffer.
  const uint32_t pitch = CapturePitch(w);
  if (c.framebuffer) c.readback = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{pitch} * h * 4));
  if (!Made(s.device.get(), c.target.get()) || !c.framebuffer || !c.readback) {
    REX_ERROR(rex::LogGpu(), "Frame capture: the {}x{} capture target could not be made", w, h);
    // Nothing has been recorded with these objects yet, so they are destroyed at once instead of
    // being retired. The size is still zero from DropTarget, and the next request tries again.
    c.readback.reset();
    c.framebuffer.reset();
    c.target.reset();
    return false;
  }
  c.readback->setName("norvi capture readback");
  c.width = w;
  c.height = h;
  c.pitch = pitch;
  return true;
}

// Scans the image out into the capture target and reads it back.
bool Take(VideoState& s, FrameCapture& c, const PresentImage& image, RawImage* out) {
  uint32_t w = 0, h = 0;
  ShownSize(image, &w, &h);
  if (w == 0 || h == 0 || !Video::EnsureCommandListLocked()) return false;
  if (!EnsureTarget(s, c, w, h)) return false;
  plume::RenderCommandList* list = s.list;
  list->barriers(plume::RenderBarrierStage::GRAPHICS, {c.target.get(), plume::RenderTextureLayout::COLOR_WRITE});
  list->setFramebuffer(c.framebuffer.get());
  RecordScanOut(s, image, w, h);
  // The target is unbound before it changes from being drawn to into a copy source.
  list->setFramebuffer(nullptr);
  list->barriers(plume::RenderBarrierStage::COPY, {c.target.get(), plume::RenderTextureLayout::COPY_SOURCE});
  list->copyTextureRegion(
      plume::RenderTextureCopyLocation::PlacedFootprint(c.readback.get(), plume::RenderFormat::B8G8R8A8_UNORM, w, h, 1, c.pitch, 0),
      plume::RenderTextureCopyLocation::Subresource(c.target.get()));
  // Submits what the slot has recorded so far and opens a fresh list. s.list is set anew there, so
  // the local list pointer must not be used after this call.
  detail::SubmitAndWaitLocked(s);
  const uint8_t* p = static_cast<const uint8_t*>(c.readback->map());
  if (p == nullptr) return false;
  out->width = w;
  out->height = h;
  out->stride = 4 * w;
  out->data.resize(uint64_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    // Source rows are padded to the pitch, destination rows are tight: at width 1270 they advance
    // by 5120 and 5080 bytes.
    const uint8_t* row = p + uint64_t{y} * c.pitch * 4;
    uint8_t* dst = out->data.data() + uint64_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      // The target is blue first and RawImage is red first, so bytes 0 and 2 change places.
      dst[4 * x + 0] = row[4 * x + 2];
      dst[4 * x + 1] = row[4 * x + 1];
      dst[4 * x + 2] = row[4 * x + 0];
      dst[4 * x + 3] = 255;
    }
  }
  c.readback->unmap();
  return true;
}

}  // namespace

bool CaptureFrame(RawImage& image, int32_t timeout_ms) {
  FrameCapture& c = Holder();
  std::unique_lock<std::mutex> lock(c.mutex);
  // The request's own number: after four earlier requests this is 5, and an answer with served at
  // 5 or more satisfies it.
  const uint64_t target = c.requests.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The wait gives up the mutex, which lets the answer be published. A request that times out
  // stays counted, so a later present still answers it.
  c.cv.wait_until(lock, deadline, [&] { return c.served >= target; });
  if (c.served < target || !c.ok) return false;
  image.width = c.picture.width;
  image.height = c.picture.height;
  image.stride = c.picture.stride;
  // Copied, not moved, because another waiter may be served by the same picture.
  image.data = c.picture.data;
  return true;
}

void AnswerFrameCaptureLocked(VideoState& s, const PresentImage* image) {
  FrameCapture& c = Holder();
  if (!Presentable(image)) return;
  // Read before the capture is taken: a request arriving meanwhile gets a higher number and waits
  // for the next present.
  const uint64_t requests = c.requests.load(std::memory_order_acquire);
  if (requests == c.last_served) return;
  RawImage picture;
  const bool ok = Take(s, c, *image, &picture);
  // Advanced even when the capture failed, so waiters get a false result and the next present does
  // not repeat the attempt.
  c.last_served = requests;
  {
    // Taken only to publish, after the GPU wait, so new requests can be counted while the capture
    // runs.
    std::lock_guard<std::mutex> lock(c.mutex);
    c.picture = std::move(picture);
    c.ok = ok;
    c.served = requests;
  }
  c.cv.notify_all();
}

// The last row needs only its pixels, not a full stride: 2x2 with a stride of 12 needs 12 + 8 = 20
// bytes.
bool WritePpm(const std::filesystem::path& path, const RawImage& image) {
  // Rows are read at the picture's stride: the bytes must cover them all.
  if (image.height != 0 &&
      (image.stride < uint64_t{image.width} * 4 ||
       image.data.size() < uint64_t{image.stride} * (image.height - 1) + uint64_t{image.width} * 4)) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
  std::vector<char> row(uint64_t{image.width} * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.data.data() + uint64_t{y} * image.stride;
    for (uint32_t x = 0; x < image.width; ++x) {
      row[3 * x + 0] = static_cast<char>(src[4 * x + 0]);
      row[3 * x + 1] = static_cast<char>(src[4 * x + 1]);
      row[3 * x + 2] = static_cast<char>(src[4 * x + 2]);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  // Pushes buffered bytes out first, so that a late write error shows in the result.
  out.flush();
  return static_cast<bool>(out);
}

namespace detail {
uint64_t CaptureRequests() { return Holder().requests.load(std::memory_order_acquire); }
uint64_t CaptureServed() {
  FrameCapture& c = Holder();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.served;
}
}  // namespace detail

}  // namespace norvi::gpu
