// Overlay drawer: recording of the kit's UI passes and the release of their textures.
#include "gpu/overlay/overlay_drawer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "rex/logging.h"
#include "shaders/overlay_frag.h"
#include "shaders/overlay_vert.h"

namespace norvi::gpu {
namespace {

// Records immediate-mode UI draws into a frame on one thread and replays the newest finished frame
// into the command list of a present. Begin opens a frame, BeginDrawBatch copies geometry into it,
// Draw adds calls against the newest batch, and End publishes it by swapping a shared pointer
// under a mutex. DrawLatestLocked first retires the GPU objects that texture destructors queued,
// then creates textures still waiting for upload, then expands and draws the calls. Destructors
// can run on either thread, so they only queue; slots are freed under the renderer state mutex.
struct Released {
  std::unique_ptr<plume::RenderTexture> texture;
  std::unique_ptr<plume::RenderTextureView> view;
  int32_t slot = -1;
};

struct DrawerShared {
  std::mutex latest_mutex;
  std::shared_ptr<const OverlayDrawer::Frame> latest;  // guarded by latest_mutex
  uint64_t frames_recorded = 0;                       // UI thread only
  std::mutex release_mutex;
  std::vector<Released> released;  // guarded by release_mutex
};
DrawerShared& Shared() {
  static DrawerShared d;
  return d;
}

// Vulkan objects whose creation failed come back without a handle; other
// backends have none to check.
bool OnVulkan(plume::RenderDevice* device) { return plume::VulkanNativeDevice(device) != VK_NULL_HANDLE; }

// Render-side objects, made once ([render]: state mutex held).
struct Resources {
  // The device these objects belong to; when the renderer has another one, EnsureResourcesLocked
  // starts over.
  plume::RenderDevice* device = nullptr;
  // tried stays set after a failure, so a broken pipeline is logged once per device and not
  // rebuilt at every present.
  bool ready = false, tried = false;
  std::unique_ptr<plume::RenderShader> vs, ps;
  std::unique_ptr<plume::RenderPipeline> triangles, lines;
  std::unique_ptr<plume::RenderTexture> white;
  std::unique_ptr<plume::RenderTextureView> white_view;
  int32_t white_slot = -1;
};
Resources g_res;

// Colour is blended by source alpha. Alpha uses ONE for the source, so coverage accumulates in the
// target: 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75. Culling is off, so the winding of UI
// triangles does not matter.
std::unique_ptr<plume::RenderPipeline> CreateOverlayPipeline(norvi::gpu::VideoState& s, plume::RenderShader* vs, plume::RenderShader* ps,
                                                             plume::RenderPrimitiveTopology topology) {
  const TableSpec spec = TableSpecConstants(s);
  plume::RenderGraphicsPipelineDesc d;
  d.pipelineLayout = s.utility_layout.get();
  d.vertexShader = vs;
  d.pixelShader = ps;
  d.primitiveTopology = topology;
  d.cullMode = plume::RenderCullMode::NONE;
  d.specConstants = spec.constants;
  d.specConstantsCount = 2;
  d.renderTargetCount = 1;
  d.renderTargetFormat[0] = plume::RenderFormat::B8G8R8A8_UNORM;
  plume::RenderBlendDesc& b = d.renderTargetBlend[0];
  b.blendEnabled = true;
  b.srcBlend = plume::RenderBlend::SRC_ALPHA;
  b.dstBlend = plume::RenderBlend::INV_SRC_ALPHA;
  b.srcBlendAlpha = plume::RenderBlend::ONE;
  b.dstBlendAlpha = plume::RenderBlend::INV_SRC_ALPHA;
  b.renderTargetWriteMask = plume::RenderColorWriteEnable::ALL;
  auto p = s.device->createGraphicsPipeline(d);
  // Dropping the empty wrapper lets callers test for null alone.
  if (p && OnVulkan(s.device.get()) && !GraphicsPipelineCreated(p.get())) p.reset();
  return p;
}

// A texture of RGBA bytes, uploaded on the open list, in the bindless table.
bool CreateUploadedTexture(norvi::gpu::VideoState& s, uint32_t w, uint32_t h, const uint8_t* rgba, std::unique_ptr<plume::RenderTexture>* texture_out,
                           std::unique_ptr<plume::RenderTextureView>* view_out, int32_t* slot_out) {
  auto texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(w, h, 1, plume::RenderFormat::R8G8B8A8_UNORM));
  if (!texture || (OnVulkan(s.device.get()) && !TextureCreated(texture.get()))) return false;
  texture->setName("norvi overlay texture");
  auto view = texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8G8B8A8_UNORM));
  if (!view) return false;
  if (!Video::UploadRGBA8Locked(texture.get(), w, h, rgba)) return false;
  // The slot is taken last, so no failing path has to give one back. The outputs are written only
  // on success.
  const uint32_t slot = Video::AllocateTextureSlotLocked();
  if (slot == 0xFFFFFFFFu) return false;
  Video::SetTextureSlotLocked(slot, texture.get(), view.get());
  *texture_out = std::move(texture);
  *view_out = std::move(view);
  *slot_out = static_cast<int32_t>(slot);
  return true;
}

// Returns true once both pipelines and the white texture exist. A call made before the device or
// the utility layout is there does not count as the one attempt, so a later present can still
// succeed.
bool EnsureResourcesLocked(norvi::gpu::VideoState& s) {
  if (g_res.device != s.device.get()) {
    // Made for an earlier device (tests): let go without destruction.
    (void)g_res.white_view.release();
    (void)g_res.white.release();
    (void)g_res.lines.release();
    (void)g_res.triangles.release();
    (void)g_res.ps.release();
    (void)g_res.vs.release();
    // The pointers are null by now, so this assignment destroys nothing; it also clears tried and
    // ready, which gives the new device its own attempt.
    g_res = Resources{};
    g_res.device = s.device.get();
  }
  if (g_res.ready || g_res.tried || !s.device || !s.utility_layout) return g_res.ready;
  g_res.tried = true;
  HostShaderBlob vs_blob, ps_blob;
  vs_blob.spirv = overlay_vert;
  vs_blob.spirv_size = sizeof(overlay_vert);
  ps_blob.spirv = overlay_frag;
  ps_blob.spirv_size = sizeof(overlay_frag);
  g_res.vs = CreateHostShader(s.device.get(), vs_blob, "overlay_vs");
  g_res.ps = CreateHostShader(s.device.get(), ps_blob, "overlay_ps");
  if (g_res.vs && g_res.ps) {
    g_res.triangles = CreateOverlayPipeline(s, g_res.vs.get(), g_res.ps.get(), plume::RenderPrimitiveTopology::TRIANGLE_LIST);
    if (g_res.triangles) g_res.lines = CreateOverlayPipeline(s, g_res.vs.get(), g_res.ps.get(), plume::RenderPrimitiveTopology::LINE_LIST);
  }
  if (!g_res.triangles || !g_res.lines) {
    REX_ERROR(rex::LogGpu(), "Overlay pipeline creation failed");
    return false;
  }
  // One opaque white texel, bound for draws without a usable texture, so the same shader pair
  // serves textured and plain draws.
  const uint8_t white[4] = {255, 255, 255, 255};
  if (!CreateUploadedTexture(s, 1, 1, white, &g_res.white, &g_res.white_view, &g_res.white_slot)) {
    REX_ERROR(rex::LogGpu(), "Overlay white texture creation failed");
    return false;
  }
  g_res.ready = true;
  return true;
}

}  // namespace

// Runs on whichever thread drops the last reference, possibly without the state mutex, so it hands
// the objects to the next DrawLatestLocked. A texture that was never uploaded owns nothing on the
// GPU and is not queued.
OverlayTextureData::~OverlayTextureData() {
  if (!texture && !view && slot == -1) return;
  DrawerShared& d = Shared();
  std::lock_guard<std::mutex> lock(d.release_mutex);
  d.released.push_back({std::move(texture), std::move(view), slot});
}

OverlayDrawer::~OverlayDrawer() {
  DrawerShared& d = Shared();
  // Declared outside the lock's scope, so the frame and its textures are destroyed after
  // latest_mutex is released. A present that already copied the reference keeps the frame alive
  // until it finishes.
  std::shared_ptr<const Frame> old;
  {
    std::lock_guard<std::mutex> lock(d.latest_mutex);
    old = std::move(d.latest);
  }
  frame_.reset();
}

// Only copies the pixels. The GPU texture is made by the first DrawLatestLocked whose frame uses
// it, because creation and the slot table need the state mutex. The repeat argument is ignored.
std::unique_ptr<rex::ui::ImmediateTexture> OverlayDrawer::CreateTexture(uint32_t width, uint32_t height,
                                                                        rex::ui::ImmediateTextureFilter filter, bool,
                                                                        const uint8_t* data) {
  if (width == 0 || height == 0 || data == nullptr) return nullptr;
  auto d = std::make_shared<OverlayTextureData>();
  d->width = width;
  d->height = height;
  d->sampler_index = filter == rex::ui::ImmediateTextureFilter::kNearest ? 1 : 0;
  // Widened before multiplying: 32768 x 32768 x 4 is 2^32, which would wrap to 0 in 32 bits.
  d->pixels.assign(data, data + uint64_t{width} * height * 4);
  return std::make_unique<OverlayTexture>(width, height, std::move(d));
}

void OverlayDrawer::Begin(rex::ui::UIDrawContext& context, float coordinate_width, float coordinate_height) {
  rex::ui::ImmediateDrawer::Begin(context, coordinate_width, coordinate_height);
  // Replaces any frame that was begun but never ended; such a frame is not published.
  frame_ = std::make_unique<Frame>();
  frame_->target_width = context.render_target_width;
  frame_->target_height = context.render_target_height;
  // Maps UI coordinates to clip space with y flipped. For a 1280 x 720 space, x = 0 gives -1 and x
  // = 1280 gives 1, while y = 0 gives 1 and y = 720 gives -720 * 2 / 720 + 1 = -1.
  frame_->scale[0] = 2.0f / coordinate_width;
  frame_->scale[1] = -2.0f / coordinate_height;
  frame_->translate[0] = -1.0f;
  frame_->translate[1] = 1.0f;
}

// Copies the arrays, so the frame does not depend on the caller's memory after this returns.
// Offsets are taken before the append and locate the batch inside the shared vectors.
void OverlayDrawer::BeginDrawBatch(const rex::ui::ImmediateDrawBatch& batch) {
  if (!frame_) return;
  Frame::Batch b;
  b.first_vertex = static_cast<uint32_t>(frame_->vertices.size());
  b.first_index = static_cast<uint32_t>(frame_->indices.size());
  if (batch.vertices && batch.vertex_count > 0) {
    frame_->vertices.insert(frame_->vertices.end(), batch.vertices, batch.vertices + batch.vertex_count);
    b.vertex_count = static_cast<uint32_t>(batch.vertex_count);
  }
  if (batch.indices && batch.index_count > 0) {
    frame_->indices.insert(frame_->indices.end(), batch.indices, batch.indices + batch.index_count);
    b.index_count = static_cast<uint32_t>(batch.index_count);
  }
  // Pushed even when empty, so that Draw sees this batch as the newest and does not attach its
  // calls to the previous one. An index_count of 0 marks a non-indexed batch.
  frame_->batches.push_back(b);
}

void OverlayDrawer::Draw(const rex::ui::ImmediateDraw& draw) {
  if (!frame_ || frame_->batches.empty() || draw.count == 0 || frame_->batches.back().vertex_count == 0) return;
  uint32_t left = 0, top = 0, width = 0, height = 0;
  if (!ScissorToRenderTarget(draw, &left, &top, &width, &height)) return;
  Frame::DrawCall c;
  c.batch = static_cast<uint32_t>(frame_->batches.size() - 1);
  c.lines = draw.primitive_type == rex::ui::ImmediatePrimitiveType::kLines;
  c.count = draw.count;
  c.first_index = draw.index_offset;
  c.base_vertex = draw.base_vertex;
  c.left = static_cast<int32_t>(left);
  c.top = static_cast<int32_t>(top);
  c.right = static_cast<int32_t>(left + width);
  c.bottom = static_cast<int32_t>(top + height);
  // A null or foreign texture leaves c.texture empty and draws white. Sharing the data keeps it
  // alive if the UI destroys its texture object before the frame is presented.
  if (auto* t = dynamic_cast<OverlayTexture*>(draw.texture)) c.texture = t->data;
  frame_->draws.push_back(std::move(c));
}

void OverlayDrawer::EndDrawBatch() {}

void OverlayDrawer::End() {
  DrawerShared& d = Shared();
  if (frame_) {
    // The move leaves frame_ null, so batches and draws are ignored until the next Begin.
    std::shared_ptr<const Frame> published(std::move(frame_));
    // Outlives the lock below, so the replaced frame is destroyed without latest_mutex held.
    std::shared_ptr<const Frame> previous;
    {
      std::lock_guard<std::mutex> lock(d.latest_mutex);
      previous = std::move(d.latest);
      d.latest = std::move(published);
    }
    d.frames_recorded += 1;
  }
  rex::ui::ImmediateDrawer::End();
}

uint64_t OverlayDrawer::FramesRecorded() { return Shared().frames_recorded; }

bool OverlayDrawer::HasLatest() {
  DrawerShared& d = Shared();
  std::lock_guard<std::mutex> lock(d.latest_mutex);
  // A published frame without draw calls counts as none.
  return d.latest && !d.latest->draws.empty();
}

void OverlayDrawer::ClearLatest() {
  DrawerShared& d = Shared();
  // Declared before the lock: locals are destroyed in reverse order, so the mutex is released
  // before the frame goes.
  std::shared_ptr<const Frame> old;
  std::lock_guard<std::mutex> lock(d.latest_mutex);
  old = std::move(d.latest);
}

std::shared_ptr<const OverlayDrawer::Frame> OverlayDrawer::Latest() {
  DrawerShared& d = Shared();
  std::lock_guard<std::mutex> lock(d.latest_mutex);
  return d.latest;
}

// Left and top round down, right and bottom round to nearest. With sx = 1.5, left 3 and right 5
// become trunc(4.5) = 4 and trunc(7.5 + 0.5) = 8. The far edges are never smaller than the near
// ones, so a rectangle wholly outside becomes empty, not negative.
bool OverlayDrawer::ScaleScissor(const Frame::DrawCall& c, float sx, float sy, uint32_t W, uint32_t H, plume::RenderRect* out) {
  auto clamp_to = [](float v, uint32_t limit) {
    const float t = std::trunc(v);
    if (t < 0.0f) return 0;
    // Limited while still a float, because casting a value beyond the int32_t range is undefined.
    return static_cast<int32_t>(std::min<float>(t, static_cast<float>(limit)));
  };
  out->left = clamp_to(sx * static_cast<float>(c.left), W);
  out->top = clamp_to(sy * static_cast<float>(c.top), H);
  out->right = std::max(out->left, clamp_to(sx * static_cast<float>(c.right) + 0.5f, W));
  out->bottom = std::max(out->top, clamp_to(sy * static_cast<float>(c.bottom) + 0.5f, H));
  return out->right > out->left && out->bottom > out->top;
}

void OverlayDrawer::DrawLatestLocked(plume::RenderCommandList* list, plume::RenderFramebuffer*, uint32_t W, uint32_t H) {
  DrawerShared& d = Shared();
  std::vector<Released> released;
  {
    std::lock_guard<std::mutex> lock(d.release_mutex);
    // Taking the whole queue keeps the lock short. This runs before the early return below, so
    // released textures are retired even when there is nothing to draw.
    released.swap(d.released);
  }
  for (Released& r : released) {
    if (r.slot != -1) Video::FreeTextureSlotLocked(static_cast<uint32_t>(r.slot));
    Video::RetireLocked(std::move(r.view));
    Video::RetireLocked(std::move(r.texture));
  }
  std::shared_ptr<const Frame> frame;
  {
    std::lock_guard<std::mutex> lock(d.latest_mutex);
    // The copied reference keeps this frame alive if the UI thread publishes another one during
    // the drawing.
    frame = d.latest;
  }
  if (!list || !frame || frame->draws.empty() || frame->target_width == 0 || frame->target_height == 0 || W == 0 || H == 0) return;
  VideoState& s = State();
  if (!EnsureResourcesLocked(s)) return;
  // Textures first: a table entry written after the table was bound in
  // this list would not be seen by its draws on every driver.
  for (const Frame::DrawCall& c : frame->draws) {
    if (!c.texture) continue;
    // The frame is const but the texture data it points to is not; it is filled here, under the
    // state mutex.
    OverlayTextureData& t = *c.texture;
    if (!t.texture && !t.creation_failed) {
      t.creation_failed = !CreateUploadedTexture(s, t.width, t.height, t.pixels.data(), &t.texture, &t.view, &t.slot);
      // Swapping with an empty vector frees the memory, which clear() would not. It happens after
      // a failure too, so creation_failed must keep the texture from being tried again.
      std::vector<uint8_t>().swap(t.pixels);
    }
  }
  list->setViewports({0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f});
  list->setGraphicsPipelineLayout(s.utility_layout.get());
  list->setGraphicsDescriptorSet(s.texture_set.get(), 0);
  list->setGraphicsDescriptorSet(s.sampler_set.get(), 1);
  list->setGraphicsDescriptorSet(s.texture_set.get(), 2);
  // Only scissors need this scale, as vertices go straight to clip space. A frame recorded at 1280
  // wide and shown at 1920 gives 1.5.
  const float sx = static_cast<float>(W) / static_cast<float>(frame->target_width);
  const float sy = static_cast<float>(H) / static_cast<float>(frame->target_height);
  const plume::RenderPipeline* bound = nullptr;
  std::vector<rex::ui::ImmediateVertex> expanded;
  for (const Frame::DrawCall& c : frame->draws) {
    if (c.batch >= frame->batches.size()) continue;
    const Frame::Batch& b = frame->batches[c.batch];
    plume::RenderRect scissor;
    if (!ScaleScissor(c, sx, sy, W, H, &scissor)) continue;
    // The vertices in draw order: the shader reads them by vertex index.
    expanded.clear();
    bool in_range = true;
    // Resolves each vertex within its batch. With first_index 6 and base_vertex 4, k = 0 reads the
    // batch's index 6; if that holds 2, vertex 6 is taken. The sums are 64-bit so they cannot
    // wrap, and one bad index drops the whole call.
    for (uint32_t k = 0; k < c.count && in_range; ++k) {
      uint64_t v = uint64_t{c.base_vertex};
      if (b.index_count) {
        const uint64_t i = uint64_t{c.first_index} + k;
        if (i >= b.index_count) {
          in_range = false;
          break;
        }
        v += frame->indices[b.first_index + i];
      } else {
        v += k;
      }
      // Checked against the batch and not the whole vector, so a call cannot reach a neighbouring
      // batch's vertices.
      if (v >= b.vertex_count) {
        in_range = false;
        break;
      }
      expanded.push_back(frame->vertices[b.first_vertex + v]);
    }
    if (!in_range || expanded.empty()) continue;
    UploadRing::Allocation a = s.uploads[s.slot].Upload(expanded.data(), expanded.size() * sizeof(rex::ui::ImmediateVertex), 16);
    // Without upload space only this call is skipped; later ones still get their chance.
    if (a.host == nullptr || a.device_address == 0) continue;
    list->setScissors(scissor);
    const plume::RenderPipeline* pipeline = c.lines ? g_res.lines.get() : g_res.triangles.get();
    if (pipeline != bound) {
      list->setPipeline(pipeline);
      bound = pipeline;
    }
    int32_t slot = g_res.white_slot;
    uint32_t sampler = 0;
    if (c.texture && c.texture->texture) {
      slot = c.texture->slot;
      sampler = c.texture->sampler_index;
    }
    UtilityPush push{};
    push.scale[0] = frame->scale[0];
    push.scale[1] = frame->scale[1];
    push.translate[0] = frame->translate[0];
    push.translate[1] = frame->translate[1];
    push.textureIndex = static_cast<uint32_t>(slot);
    push.samplerIndex = sampler;
    // The vertex address travels as two 32-bit halves, copied bitwise whatever the type of the
    // push fields: 0x123456780 gives lo 0x23456780 and hi 1.
    const uint32_t lo = static_cast<uint32_t>(a.device_address), hi = static_cast<uint32_t>(a.device_address >> 32);
    std::memcpy(&push.param0, &lo, 4);
    std::memcpy(&push.param1, &hi, 4);
    list->setGraphicsPushConstants(0, &push, 0, sizeof(push));
    list->drawInstanced(static_cast<uint32_t>(expanded.size()), 1, 0, 0);
  }
  // Leaves the full framebuffer open for whatever is recorded next in this list.
  list->setScissors({0, 0, static_cast<int32_t>(W), static_cast<int32_t>(H)});
}

}  // namespace norvi::gpu
