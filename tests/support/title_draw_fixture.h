// Draws of the test title's vs_basic and ps_basic through the draw translation on a real driver (or over the recording null
// backend): the build's shader package, the shaders as guest-registered records, a 64 x 64 colour target, an 8 x 8 white texture
// and a device image set up as the title's draws are.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_library.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/surfaces.h"
#include "gpu_environment.h"
#include "null_renderer.h"
#include "rex/cvar.h"
#include "util/byte_order.h"
#include "vertex_element_fixture.h"
#include "xenos_asm/corpus.h"

REX_DECLARE_FLAG_STRING(norvi_spirv_package);

namespace norvi::gpu::testing {

class TitleDraws {
 public:
  static constexpr uint32_t kSize = 64;
  static constexpr uint32_t kTarget = 0x40070000;      // the surface object
  static constexpr uint32_t kTexture = 0x40070100;     // the white texture's object
  static constexpr uint32_t kTextureData = 0x00380000;  // physical
  static constexpr uint32_t kVertices = 0x00390000;    // physical: stream 0
  static constexpr uint32_t kColours = 0x003A0000;     // physical: stream 1
  static constexpr uint32_t kVs = 0x7E000000, kPs = 0x7E000100;  // the records' guest addresses

  // False (with a failure added) when the device or the shaders are
  // missing. The tests' device has the validation layers; `plain` makes one
  // without them (the benchmarks).
  bool Open(bool plain = false) {
    norvi_spirv_package() = MORVEX_TITLE_PACKAGE_PATH;
    if (plain) {
      static const bool made = OpenTestWindow(320, 240).empty() && Video::CreateHostDevice();
      if (!made) {
        ADD_FAILURE() << "host device set-up failed";
        return false;
      }
    } else if (!GpuEnvironment::Get().ok()) {
      ADD_FAILURE() << "host device set-up failed";
      return false;
    }
    return Prepare();
  }
  // The same draws over the recording null backend, whose state (returned;
  // null on failure) holds the commands the draws recorded.
  std::shared_ptr<plume::null::NullState> OpenNull() {
    norvi_spirv_package() = MORVEX_TITLE_PACKAGE_PATH;
    std::shared_ptr<plume::null::NullState> null = UseNullRenderer(320, 240);
    if (!Video::CreateHostDevice()) {
      ADD_FAILURE() << "null device set-up failed";
      return nullptr;
    }
    return Prepare() ? null : nullptr;
  }

 private:
  // Guest memory, the shader records, the target and the white texture.
  bool Prepare() {
    if (!space_) space_ = std::make_unique<guest::ReservedGuestSpace>();
    guest::SetGuestMemory(space_->view());
    lock_ = std::unique_lock<std::mutex>(State().mutex);
    for (const xenos_asm::CorpusShader& c : xenos_asm::Corpus()) {
      if (c.name != "vs_basic" && c.name != "ps_basic") continue;
      const xenos_asm::Assembled a = xenos_asm::Assemble(c.desc);
      RegisterGuestShaderLocked({c.desc.pixel ? kPs : kVs, c.desc.pixel, HashShaderContainer(a.bytes.data())});
    }
    vs_ = FindShaderLocked(kVs, RecordKind::VertexShader);
    ps_ = FindShaderLocked(kPs, RecordKind::PixelShader);
    if (vs_ == nullptr || ps_ == nullptr || vs_->host.entry == nullptr || ps_->host.entry == nullptr) {
      ADD_FAILURE() << "vs_basic or ps_basic is not in the title's table";
      return false;
    }
    // The target, the white texture (one tile of 8 x 8 RGBA8 texels).
    W(kTarget + 24, kSize);
    W(kTarget + 28, 0);
    W(kTarget + 36, ((kSize - 1) << 18) | ((kSize - 1) << 3));
    W(kTarget + 40, 6);
    uint8_t* texels = guest::Memory().PhysicalSpan(kTextureData, 4096).data;
    std::memset(texels, 0xFF, 4096);
    const uint32_t fetch[6] = {2u | 1u << 31, kTextureData | 6u, 7u | 7u << 13, 0x688u << 1, 0, 1u << 9};
    for (uint32_t i = 0; i < 6; ++i) W(kTexture + 28 + 4 * i, fetch[i]);
    BaseImage();
    Declare(false, 24);
    return true;
  }

 public:
  void Close() {
    if (!lock_.owns_lock()) return;
    detail::SubmitAndWaitLocked(State());
    lock_.unlock();
  }

  // The device image of a plain draw: the target, shaders, viewport 1:1
  // with pixel centres at half coordinates, orthographic c0-c3, g_Tint 1,
  // blending one / zero, every channel written.
  void BaseImage() {
    image_.assign(kDeviceImageBytes, 0);
    Word(12616, kTarget);
    Word(12872, kVs);
    Word(12868, kPs);
    Word(12720, kTexture);
    const uint32_t fetch[6] = {2u | 1u << 31, kTextureData | 6u, 7u | 7u << 13, 0x688u << 1, 0, 1u << 9};
    for (uint32_t i = 0; i < 6; ++i) Word(1152 + 4 * i, fetch[i]);
    const float half = kSize / 2.0f;
    Float(10504, half);
    Float(10508, half);
    Float(10512, -half);
    Float(10516, half);
    Float(10520, 1);
    Float(10524, 0);
    Word(10572, 0x3F);
    Word(10688, 1);
    Word(10440, kSize | kSize << 16);
    for (uint32_t b : {10552u, 10584u, 10588u, 10592u}) Word(b, 0x00010001);
    Word(10460, 0x0000000F);
    const float wvp[16] = {2.0f / kSize, 0, 0, -1, 0, -2.0f / kSize, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 16; ++i) Float(1920 + 4 * i, wvp[i]);
    for (uint32_t i = 0; i < 4; ++i) Float(6016 + 4 * i, 1.0f);
    // Stream 0: positions, 24-byte vertices, endian mode 2.
    Stream(0, kVertices, 24 * 64, 24);
  }
  // Stream s's fetch constant (95 - s) and its stride byte.
  void Stream(uint32_t s, uint32_t physical, uint32_t bytes, uint32_t stride) {
    Word(1152 + 8 * (95 - s), physical | 3);
    Word(1152 + 8 * (95 - s) + 4, bytes | 2);
    image_[12704 + s] = static_cast<uint8_t>(stride / 4);
  }
  // vs_basic's bound declaration: position and texture coordinate in
  // stream 0; the colour (a D3DCOLOR) at 20 in stream 0, or
  // at 0 in stream 1 of `colour_stride` bytes; without the colour the
  // input is left to the zero stream.
  void Declare(bool colour_in_stream_1, uint32_t colour_stride, bool with_colour = true) {
    std::vector<GuestVertexElement> e = {VertexElement(0, 0, VertexType(57, false, false, 0, 1, 2, 5), 0, 0),
                                         VertexElement(0, 12, VertexType(37, false, false, 0, 1, 4, 5), 5, 0)};
    if (with_colour) {
      e.push_back(VertexElement(colour_in_stream_1 ? 1 : 0, colour_in_stream_1 ? 0 : 20, VertexType(6, false, false, 2, 1, 0, 3), 10, 0));
    }
    auto record = std::make_unique<VertexDeclarationRecord>();
    record->elements = e;
    BuildDeclarationLayout(*record);
    vs_->host.bound_declaration = std::move(record);
    std::memset(vs_->host.bound_strides, 0, sizeof vs_->host.bound_strides);
    vs_->host.bound_strides[0] = 24;
    vs_->host.bound_strides[1] = colour_stride;
  }
  // Vertex i of stream 0: a position, texture coordinate 0.5 and an ARGB
  // colour word.
  void Vertex(uint32_t i, float x, float y, uint32_t argb) {
    uint8_t* p = guest::Memory().PhysicalSpan(kVertices + 24 * i, 24).data;
    const float f[5] = {x, y, 0, 0.5f, 0.5f};
    for (uint32_t k = 0; k < 5; ++k) morvex::util::StoreBE<float>(p + 4 * k, f[k]);
    morvex::util::StoreBE<uint32_t>(p + 20, argb);
  }
  // Two triangles over [x0, x1) x [y0, y1) as vertices first..first + 5.
  void Quad(uint32_t first, float x0, float y0, float x1, float y1, uint32_t argb) {
    const float xy[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x0, y1}, {x1, y0}, {x1, y1}};
    for (uint32_t i = 0; i < 6; ++i) Vertex(first + i, xy[i][0], xy[i][1], argb);
  }
  void Colour(uint32_t i, uint32_t argb) {
    morvex::util::StoreBE<uint32_t>(guest::Memory().PhysicalSpan(kColours + 4 * i, 4).data, argb);
  }

  // The whole target cleared to `rgba` (host order R, G, B, A bytes).
  void Clear(const float rgba[4]) { ClearStateLocked(image_.data(), 1, nullptr, rgba, 1.0f, 0); }
  bool Draw(uint32_t start, uint32_t count) {
    DrawCall call;
    call.primitive = 4;
    call.start_vertex = start;
    call.count = count;
    return DrawStateLocked(image_.data(), call, nullptr);
  }
  // The target's texels as RGBA words.
  std::vector<uint32_t> Read() {
    VideoState& s = State();
    HostSurface* surface = GetHostSurfaceLocked(kTarget);
    if (surface == nullptr || !surface->texture) return {};
    plume::RenderTexture* t = surface->texture.get();
    const uint32_t w = t->getDesc().width, h = t->getDesc().height;
    auto buffer = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{w} * h * 4));
    TransitionSurfaceLocked(surface, plume::RenderTextureLayout::COPY_SOURCE);
    s.list->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(buffer.get(), t->getDesc().format, w, h, 1, w, 0),
                              plume::RenderTextureCopyLocation::Subresource(t));
    detail::SubmitAndWaitLocked(s);
    std::vector<uint32_t> out(uint64_t{w} * h);
    std::memcpy(out.data(), buffer->map(), out.size() * 4);
    Video::RetireLocked(std::move(buffer));
    return out;
  }

  void W(uint32_t a, uint32_t v) const { guest::Memory().Store32(a, v); }
  void Word(uint32_t offset, uint32_t v) { morvex::util::StoreBE32(image_.data() + offset, v); }
  void Float(uint32_t offset, float v) { morvex::util::StoreBEF32(image_.data() + offset, v); }

  std::vector<uint8_t> image_;
  ShaderRecord* vs_ = nullptr;
  ShaderRecord* ps_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  static inline std::unique_ptr<guest::ReservedGuestSpace> space_;
};

inline constexpr uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return r | (g << 8) | (b << 16) | (uint32_t{a} << 24); }

}  // namespace norvi::gpu::testing
