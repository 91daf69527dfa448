// Binding a draw's state through memos of what the open command list has bound.
#include "gpu/render/draw_binding.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/pipelines/pipeline_key.h"
#include "gpu/render/draw_targets.h"
#include "gpu/tuning.h"
#include "rex/logging.h"
#include "util/byte_order.h"
#include "gpu/draw_timing.h"
#include "gpu/record_proxy.h"
#include "gpu/runtime_exports.h"

namespace norvi::gpu {

// Shared by all the binders below. Each compares its arguments with this, records the call only on
// a difference, and then stores what it bound.
BindMemos g_bind;

// Has to run before the binders when a new list begins; otherwise they would skip calls for state
// that only the earlier list had. The initial generation of ~0 makes the first real one reset too.
void SyncBindMemos(uint64_t generation) {
  if (g_bind.generation == generation) return;
  g_bind = BindMemos{};
  g_bind.generation = generation;
}

// Belongs before BindPipeline and BindConstantSet, whose memos it clears. Later calls return
// without comparing their arguments, so another layout or set takes effect only after
// SyncBindMemos has reset the memos.
void BindLayoutAndSets(plume::RenderCommandList* list, const plume::RenderPipelineLayout* layout, plume::RenderDescriptorSet* textures,
                       plume::RenderDescriptorSet* second) {
  if (g_bind.layout_bound) return;
  list->setGraphicsPipelineLayout(layout);
  for (uint32_t index : {0u, 1u, 2u, 4u}) list->setGraphicsDescriptorSet(textures, index);
  list->setGraphicsDescriptorSet(second, 3);
  g_bind.layout_bound = true;
  g_bind.pipeline = nullptr;
  // The offsets can stay: a null set pointer already fails the comparison in BindConstantSet for a
  // real set.
  for (auto& s : g_bind.sets) s = nullptr;
}

void BindPipeline(plume::RenderCommandList* list, const plume::RenderPipeline* pipeline) {
  if (pipeline == g_bind.pipeline) return;
  if (!quelm::norvi_gpu::record::IsProxy(list)) quelm::norvi_gpu::BeforePipelineBind(const_cast<plume::RenderPipeline*>(pipeline));
  // Placed after the memo test, so only binds that reach the list are timed and counted.
  morvex::norvi_timing::Scope scope(morvex::norvi_timing::Part::kPipelineBind);
  morvex::norvi_timing::CountBind();
  list->setPipeline(pipeline);
  g_bind.pipeline = pipeline;
  // A new pipeline takes its dynamic blend constant again.
  g_bind.blend_valid = false;
}

bool DrawBlendConstant(const uint8_t* image, const PipelineKey& key, float out[4]) {
  if (key.target_count == 0) return false;
  bool colour = false, alpha = false, any = false;
  for (uint32_t i = 0; i < key.target_count && i < 4; ++i) {
    const uint32_t b = key.blend_controls[i];
    // Four 5-bit factors, for example 0x00010D0C: colour source 12, colour destination 13, alpha
    // source 1, alpha destination 0. That sets colour and any, so the image's four words are
    // returned as they are.
    const uint32_t cs = b & 0x1F, cd = (b >> 8) & 0x1F, as = (b >> 16) & 0x1F, ad = (b >> 24) & 0x1F;
    for (uint32_t f : {cs, cd}) {
      colour = colour || f == 12 || f == 13;
      alpha = alpha || f == 14 || f == 15;
    }
    // Constant factors in the alpha fields count only here. They need no choice between colour and
    // alpha, since both branches below put the constant alpha in out[3].
    for (uint32_t f : {cs, cd, as, ad}) any = any || (f >= 12 && f <= 15);
  }
  if (!any) return false;
  if (colour && alpha) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      REX_WARN(rex::LogGpu(), "Blend control {:08X} reads both the constant colour and alpha; the host uses the colour", key.blend_controls[0]);
    }
  }
  const float a = morvex::util::LoadBEF32(image + 10476);
  // When the colour factors read only the constant alpha, as with 0x0001000E, the alpha fills all
  // four channels, so a host factor reading the constant colour gets the alpha.
  if (alpha && !colour) {
    out[0] = out[1] = out[2] = out[3] = a;
  } else {
    out[0] = morvex::util::LoadBEF32(image + 10464);
    out[1] = morvex::util::LoadBEF32(image + 10468);
    out[2] = morvex::util::LoadBEF32(image + 10472);
    out[3] = a;
  }
  return true;
}

void BindBlendConstant(plume::RenderCommandList* list, const float rgba[4]) {
  // Compares bits, so 0.0 against -0.0 merely costs one repeated call.
  if (g_bind.blend_valid && std::memcmp(g_bind.blend, rgba, sizeof g_bind.blend) == 0) return;
  if (!SetBlendConstant(list, rgba[0], rgba[1], rgba[2], rgba[3])) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      REX_WARN(rex::LogGpu(), "Draws blend with the blend constant, which this backend cannot set");
    }
    // The memo stays untouched, so the next draw tries again; only the warning is limited to one.
    return;
  }
  std::memcpy(g_bind.blend, rgba, sizeof g_bind.blend);
  g_bind.blend_valid = true;
}

namespace {
bool SameViewport(const plume::RenderViewport& a, const plume::RenderViewport& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.minDepth == b.minDepth && a.maxDepth == b.maxDepth;
}
bool SameRect(const plume::RenderRect& a, const plume::RenderRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
}  // namespace

void SetViewport(plume::RenderCommandList* list, const plume::RenderViewport& viewport, const plume::RenderRect& scissor, uint32_t target_count) {
  // Example: a draw with one target sets one viewport, then one with four sets four. A following
  // draw with two has n raised back to 4, and records only if its values differ.
  uint32_t n = target_count == 0 ? 1 : target_count < 4 ? target_count : 4;
  const bool grow = n > g_bind.viewport_count;
  if (g_bind.viewport_valid && g_bind.viewport_count > n) n = g_bind.viewport_count;
  // False on a fresh list or a larger count. Both calls are then made even for equal values, since
  // the added slots have nothing set yet.
  const bool keep = g_bind.viewport_valid && !grow;
  if (!keep || !SameViewport(viewport, g_bind.viewport)) {
    const plume::RenderViewport copies[4] = {viewport, viewport, viewport, viewport};
    list->setViewports(copies, n);
    g_bind.viewport = viewport;
  }
  if (!keep || !SameRect(scissor, g_bind.scissor)) {
    const plume::RenderRect copies[4] = {scissor, scissor, scissor, scissor};
    list->setScissors(copies, n);
    g_bind.scissor = scissor;
  }
  // Otherwise n already equals the stored count.
  if (!g_bind.viewport_valid || grow) g_bind.viewport_count = n;
  g_bind.viewport_valid = true;
}

void BindConstantSet(plume::RenderCommandList* list, uint32_t set_index, plume::RenderDescriptorSet* set, uint64_t offset) {
  // Other indices are ignored without a message; those accepted map to memo slots 0 to 2.
  if (set_index < 5 || set_index > 7) return;
  // The dynamic offset is passed as 32 bits, so callers must keep it below 4 GiB.
  const uint32_t i = set_index - 5, off = static_cast<uint32_t>(offset);
  if (g_bind.sets[i] == set && g_bind.set_offsets[i] == off) return;
  list->setGraphicsDescriptorSetDynamic(set, set_index, &off, 1);
  g_bind.sets[i] = set;
  g_bind.set_offsets[i] = off;
}

void SetIndexBuffer(plume::RenderCommandList* list, const plume::RenderIndexBufferView& view) {
  const plume::RenderIndexBufferView& m = g_bind.index;
  // The valid flag keeps the default view of a fresh memo from passing for a bound one.
  if (g_bind.index_valid && m.buffer == view.buffer && m.offset == view.offset && m.size == view.size && m.format == view.format) return;
  list->setIndexBuffer(&view);
  g_bind.index = view;
  g_bind.index_valid = true;
}

void BindHashed(plume::RenderCommandList* list, const plume::RenderVertexBufferView& view, const plume::RenderInputSlot& slot) {
  // The limit includes the zero-stream slot. Slots beyond it are ignored.
  if (slot.index >= kVertexSlots) return;
  const uint32_t s = slot.index;
  const plume::RenderVertexBufferView& m = g_bind.vertex[s];
  const plume::RenderInputSlot& ms = g_bind.vertex_slot[s];
  // The slot's own index needs no comparison, as it chose the memo.
  if (g_bind.vertex_valid[s] && m.buffer == view.buffer && m.offset == view.offset && m.size == view.size && ms.stride == slot.stride &&
      ms.classification == slot.classification) {
    return;
  }
  list->setVertexBuffers(s, &view, 1, &slot);
  g_bind.vertex[s] = view;
  g_bind.vertex_slot[s] = slot;
  g_bind.vertex_valid[s] = true;
}

// The renderer state owns the buffer; callers get a plain pointer. After a failure nothing is
// stored, so the next call tries again.
plume::RenderBuffer* ZeroStreamLocked() {
  VideoState& s = State();
  if (s.zero_stream) return s.zero_stream.get();
  if (!s.device) return nullptr;
  auto buffer = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(16, plume::RenderBufferFlag::VERTEX));
  if (!buffer) return nullptr;
  void* p = buffer->map();
  if (p == nullptr) return nullptr;
  std::memset(p, 0, 16);
  buffer->setName("norvi zero stream");
  // Kept only once its bytes are zeroed, so no later caller can get it unfilled.
  s.zero_stream = std::move(buffer);
  return s.zero_stream.get();
}

// Goes through BindHashed, so repeating it on the same list costs only a comparison.
bool BindZeroStream(plume::RenderCommandList* list) {
  plume::RenderBuffer* zero = ZeroStreamLocked();
  if (zero == nullptr) return false;
  // Stride 0: every vertex reads the same sixteen zero bytes.
  BindHashed(list, plume::RenderVertexBufferView{zero, 0, 16},
             plume::RenderInputSlot{kZeroStreamSlot, 0, plume::RenderInputSlotClassification::PER_VERTEX_DATA});
  return true;
}

namespace {
// Indexed by the kind that TargetsProfileLabel works out, as are the labels cached in a surface.
constexpr const char* kKinds[3] = {"color", "color+depth", "depth"};
// Stands for the hash in the key of a draw without pixel shader.
constexpr uint64_t kNoPixelShader = 0x5A5A5A5Aull;
// Source one, destination zero, add, for colour and alpha.
constexpr uint32_t kBlendFieldMask = 0x1FFF1FFFu;
constexpr uint32_t kBlendOpaque = 0x00010001u;
}  // namespace

uint32_t TargetsProfileLabel(const Targets& t) {
  // Two colour targets with depth give kind 1, cached in colour target 0. Without colour targets
  // the depth surface holds the label, so it must exist then.
  const uint32_t kind = t.count == 0 ? 2 : t.depth != nullptr ? 1 : 0;
  HostSurface* surface = t.count == 0 ? t.depth : t.colour[0];
  // ~0u marks a label not made yet.
  if (surface->labels[kind] != ~0u) return surface->labels[kind];
  const uint32_t id = gpu_profile::Label(fmt::format("draws {}x{} {}", surface->ScaledWidth(), surface->ScaledHeight(), kKinds[kind]));
  surface->labels[kind] = id;
  return id;
}

uint32_t ShaderProfileLabel(const Targets& t, const ShaderRecord* ps, const PipelineKey& key) {
  static std::unordered_map<uint64_t, uint32_t> labels;
  const uint32_t targets = TargetsProfileLabel(t);
  // Only colour target 0 decides. 0x00010001 equals the opaque value after masking, while
  // 0x07060706 differs and counts as blended.
  const bool blended = t.count > 0 && (key.blend_controls[0] & kBlendFieldMask) != kBlendOpaque;
  // Targets label 3, blended and without a pixel shader, gives 0x800030005A5A5A5A.
  const uint64_t label_key = (uint64_t{targets} << 44) ^ (uint64_t{blended} << 63) ^ (ps ? ps->host.hash : kNoPixelShader);
  const auto it = labels.find(label_key);
  if (it != labels.end()) return it->second;
  const std::string text = ps ? fmt::format("{} | PS {:016X}{}", gpu_profile::Name(targets), ps->host.hash, blended ? " blended" : "")
                              : fmt::format("{} | no pixel shader", gpu_profile::Name(targets));
  const uint32_t id = gpu_profile::Label(text);
  labels.emplace(label_key, id);
  return id;
}

void ProfileDrawLocked(VideoState& state, const Targets& t, const ShaderRecord* ps, const PipelineKey& key) {
  // Leaves before any label is looked up or formatted, so draws outside a timed profile pay only
  // for this test.
  if (!gpu_profile::g_recording_timed) return;
  const bool by_shader = quelm::norvi_gpu::Latched().diag_gpu_shaders != 0;
  const uint32_t label = by_shader ? ShaderProfileLabel(t, ps, key) : TargetsProfileLabel(t);
  if (by_shader) gpu_profile::Mark(state, label);
  gpu_profile::CountDraw(state, label);
}

}  // namespace norvi::gpu
