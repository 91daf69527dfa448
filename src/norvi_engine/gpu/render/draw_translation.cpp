// One captured guest draw as host work on the open command list: records, targets, textures, constants, geometry, streams, pipeline, binds and the draw.
#include "gpu/render/draw_translation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_library.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/draw_timing.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/guest/records.h"
#include "gpu/pipelines/pipeline_prebuild.h"
#include "gpu/pipelines/pipelines.h"
#include "gpu/render/chain_reuse.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/draw_log.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/draw_textures.h"
#include "gpu/render/geometry.h"
#include "gpu/render/mem_export.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/textures.h"
#include "gpu/render/vertex_streams.h"
#include "gpu/runtime_exports.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "util/byte_order.h"

// Turns one captured guest draw into recorded host commands. DrawStateLocked finds shaders and
// declaration, then targets, textures, viewport, geometry and constants, and last the pipeline,
// binds and draw call. Most steps write into one SharedConstants block, which is uploaded once, so
// its writers must run before that upload. Four records (targets, textures, key, pipeline) let a
// draw that directly follows the recorded one in a chain take over its results when nothing they
// came from has changed. These records and the caches are plain globals and rely on the renderer
// state mutex.
REX_DECLARE_FLAG_BOOL(quelm_norvi_chain_reuse);
REX_DECLARE_FLAG_BOOL(quelm_norvi_chain_reuse_verify);
REX_DECLARE_FLAG_BOOL(quelm_norvi_shared_partial_clear);
REX_DECLARE_FLAG_BOOL(quelm_norvi_stream_mask);
REX_DECLARE_FLAG_BOOL(quelm_norvi_lean_diagnostics);

namespace norvi::gpu {

namespace {

using morvex::util::LoadBE32;

constexpr uint32_t kImageBooleans = 10112;
constexpr uint32_t kImageWriteMask = 10460;  // the word holding byte 10462
constexpr uint32_t kImageAlphaRef = 10500;
constexpr uint32_t kImageDepthControl = 10548;
constexpr uint32_t kImageColorControl = 10556;
constexpr uint32_t kImageStencil = 10496;
constexpr uint32_t kImagePointSize = 10596;
constexpr uint32_t kImagePointMinMax = 10600;
constexpr uint32_t kImageDeclaration = 11992;
constexpr uint32_t kImagePixelShader = 12868;
constexpr uint32_t kImageVertexShader = 12872;
constexpr uint32_t kImageTextureObjects = 12720;
constexpr uint32_t kTextureStages = 26;

// Register masks of 256 bits for a stage without a shader cache entry: the vertex stage then
// uploads all its constants, the pixel stage none.
constexpr uint32_t kAllRegisters[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
constexpr uint32_t kNoRegisters[8] = {};

constexpr uint64_t kFurShellHashes[4] = {0xB3C10F3D80EF61E2ull, 0xC92BA80672FB9774ull, 0x2F36770769087F99ull, 0xD40EBF0336F89333ull};

const ReuseSwitches& Reuse() {
  static const ReuseSwitches r{quelm_norvi_chain_reuse(), quelm_norvi_chain_reuse_verify()};
  return r;
}
bool PartialClear() {
  static const bool on = quelm_norvi_shared_partial_clear();
  return on;
}
bool StreamMask() {
  static const bool on = quelm_norvi_stream_mask();
  return on;
}

// Stores in host byte order, so guest words have to go through LoadBE32 first.
void Put32(SharedConstants& s, uint32_t at, uint32_t v) { std::memcpy(s.bytes + at, &v, 4); }
void PutF(SharedConstants& s, uint32_t at, float v) { std::memcpy(s.bytes + at, &v, 4); }

// The declaration looked up last (by a non-zero address).
struct DeclarationCache {
  // Zero marks the cache empty. The record is a raw pointer with no epoch beside it, so
  // ForgetVertexDeclarationLocked must be called when a declaration goes away.
  uint32_t address = 0;
  VertexDeclarationRecord* record = nullptr;
};
DeclarationCache g_declaration;

// A draw without any declaration reads every input from the zero stream.
VertexDeclarationRecord& EmptyDeclaration() {
  // Made once and kept for the whole run, because draws hold references to it. Its fixed layout
  // hash gives it an identity of its own in the key comparisons.
  static VertexDeclarationRecord* empty = [] {
    auto* r = new VertexDeclarationRecord();
    r->layout = BuildHostVertexLayout(nullptr, 0);
    r->layout_hash = 0x00004E4F44454300ull;
    return r;
  }();
  return *empty;
}

std::atomic<uint32_t> g_drop_warnings{0};
uint32_t g_key_warnings = 0, g_pipeline_warnings = 0, g_target_warnings = 0, g_texture_warnings = 0;
uint32_t g_fetch_dump_draws = 0;

void WarnDropped(const char* what, uint32_t address) {
  if (g_drop_warnings.fetch_add(1, std::memory_order_relaxed) >= 16) return;
  uint32_t w0 = 0, w1 = 0;
  if (address != 0) {
    if (const uint8_t* p = guest::Memory().Translate(address, 8)) {
      w0 = LoadBE32(p);
      w1 = LoadBE32(p + 4);
    }
  }
  REX_WARN(rex::LogGpu(), "Draw dropped: {} {:08X} is not one the renderer knows (words {:08X} {:08X})", what, address, w0, w1);
}

// Each kind of mismatch passes its own counter, so one noisy kind cannot use up the 8 warnings of
// another.
void WarnVerify(uint32_t& count, const std::string& text) {
  if (count >= 8) return;
  count += 1;
  REX_WARN(rex::LogGpu(), "{}", text);
}

// ---- Targets reuse --------------------------------------------------------

// A surface object's three descriptor words (pitch and samples, EDRAM base
// and format, size); zeros for no object.
struct DescWords {
  uint32_t w[3] = {};
  bool operator==(const DescWords& o) const { return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2]; }
};
// Reads the words at +24, +28 and +36, hence the 40 bytes asked for. Memory that cannot be
// translated gives zeros, the same as no object.
DescWords SurfaceDescWords(uint32_t address) {
  DescWords d;
  if (address == 0) return d;
  const uint8_t* p = guest::Memory().Translate(address, 40);
  if (p == nullptr) return d;
  d.w[0] = LoadBE32(p + 24);
  d.w[1] = LoadBE32(p + 28);
  d.w[2] = LoadBE32(p + 36);
  return d;
}

// The targets last gathered, with what is needed to see that they still hold. Entries 0 to 3 are
// the colour slots and entry 4 is depth: 12616 + 4 * 4 = 12632, which is kImageDepthTarget.
struct TargetsRecord {
  uint64_t sequence = 0;
  uint64_t surface_epoch = 0;
  uint32_t addresses[5] = {};
  DescWords words[5];
  Targets targets;
};
TargetsRecord g_targets_reuse;

// Gives the draw's targets, from the record if possible and from the image otherwise. False means
// that the image names no usable target, and the draw cannot go on.
bool DrawTargets(const uint8_t* image, const ChainHint& hint, const ReuseSwitches& sw, Targets& out) {
  TargetsRecord& r = g_targets_reuse;
  bool pass = FollowsRecord(sw, hint, r.sequence) && !ChunkChanged(hint, 69) && r.surface_epoch == SurfaceEpochLocked();
  // The descriptor words lie in guest memory outside the device image, so unchanged image chunks
  // say nothing about them and they are read again for each draw.
  for (uint32_t i = 0; i < 5 && pass; ++i) pass = SurfaceDescWords(r.addresses[i]) == r.words[i];
  bool gathered = false;
  if (pass) {
    out = r.targets;
    if (sw.verify) {
      Targets fresh;
      const bool ok = GatherTargets(image, fresh);
      if (!ok || !SameTargets(fresh, out)) {
        WarnVerify(g_target_warnings, "quelm_norvi_chain_reuse_verify: the reused targets differ from those gathered");
        if (!ok) {
          // Zero stands for no chain, so the next draw cannot build on targets that could not be
          // gathered.
          r.sequence = 0;
          return false;
        }
        out = fresh;
      }
    }
  } else {
    if (!GatherTargets(image, out)) {
      r.sequence = 0;
      return false;
    }
    gathered = true;
  }
  if (sw.on) {
    // Moved forward on reuse as well: a record serves only the draw right after its own number,
    // and a run of equal draws would otherwise be reused just once.
    r.sequence = hint.sequence;
    r.surface_epoch = SurfaceEpochLocked();
    // After a reuse the addresses and words need no refresh, as the checks above have just found
    // them unchanged.
    if (gathered) {
      for (uint32_t i = 0; i < 5; ++i) {
        r.addresses[i] = LoadBE32(image + kImageColorTargets + 4 * i);
        r.words[i] = SurfaceDescWords(r.addresses[i]);
      }
      r.targets = out;
    }
  }
  return true;
}

// ---- Texture reuse --------------------------------------------------------

struct TextureRecord {
  // The texture and sampler words of the last draw that filled them, with the inputs they depend
  // on. `objects` holds 24 bytes of each sampled object as they lay in guest memory, and `words`
  // is 128 words of 4 bytes.
  uint64_t sequence = 0;
  uint64_t frame = 0, epoch = 0, depth_epoch = 0;
  uint32_t mask = 0;
  HostSurface* depth = nullptr;
  uint8_t objects[kTextureStages][24] = {};
  BindEffects effects[kTextureStages];
  uint8_t words[512] = {};
};
TextureRecord g_treuse;

bool TextureChunksSame(const ChainHint& hint) {
  for (uint32_t c = 18; c <= 27; ++c) {
    if (ChunkChanged(hint, c)) return false;
  }
  return !ChunkChanged(hint, 70) && !ChunkChanged(hint, 71) && !ChunkChanged(hint, 72);
}

// The object's fetch words (24 bytes at +28), or null.
const uint8_t* ObjectWords(const uint8_t* image, uint32_t stage) {
  const uint32_t object = LoadBE32(image + kImageTextureObjects + 4 * stage);
  return object != 0 ? guest::Memory().Translate(object + 28, 24) : nullptr;
}

// Writes the first 512 bytes of `shared` on every path, which the partial clear in DrawStateLocked
// relies on.
void DrawTextures(const uint8_t* image, uint32_t mask, const Targets& targets, const ChainHint& hint, const ReuseSwitches& sw,
                  SharedConstants& shared) {
  // Drops bits from 26 up, so that the mask compared and stored covers just the stages the loops
  // here visit.
  mask &= (1u << kTextureStages) - 1;
  TextureRecord& r = g_treuse;
  bool pass = FollowsRecord(sw, hint, r.sequence) && r.mask == mask && TextureChunksSame(hint) && r.frame == g_texture_frame.load() &&
              r.epoch == g_texture_epoch.load() && r.depth_epoch == g_depth_epoch.load() && r.depth == targets.depth;
  for (uint32_t i = 0; i < kTextureStages && pass; ++i) {
    if ((mask >> i & 1) == 0) continue;
    const uint8_t* words = ObjectWords(image, i);
    // A sampled stage without an object has no words to compare and fails the check, so such a
    // draw is filled afresh each time.
    pass = words != nullptr && std::memcmp(words, r.objects[i], 24) == 0;
  }
  if (pass) {
    std::memcpy(shared.bytes, r.words, 512);
    // The words alone are not enough: textures and surfaces may have changed layout since the
    // recorded draw, so each bind's transitions and counts are repeated.
    for (uint32_t i = 0; i < kTextureStages; ++i) {
      if (mask >> i & 1) ApplyBindEffectsLocked(r.effects[i]);
    }
    if (sw.verify) {
      SharedConstants scratch;
      std::memset(scratch.bytes, 0, 512);
      // Filled into a scratch block with null outputs, so the check does not disturb the record's
      // effects.
      FillTextures(image, mask, scratch, nullptr, nullptr, &targets);
      if (std::memcmp(scratch.bytes, r.words, 512) != 0) {
        WarnVerify(g_texture_warnings, "quelm_norvi_chain_reuse_verify: the reused texture words differ from those filled");
        std::memcpy(shared.bytes, scratch.bytes, 512);
      }
    }
    r.sequence = hint.sequence;
    return;
  }
  if (!sw.on) {
    FillTextures(image, mask, shared, nullptr, nullptr, &targets);
    return;
  }
  bool reusable = false;
  // The effects go straight into the record, so from here until the fields below are set the
  // record is a mix of two draws.
  FillTextures(image, mask, shared, r.effects, &reusable, &targets);
  // A slot bound afresh makes the words unfit for reuse. With sequence 0 no draw follows this
  // record, whatever the fields below hold.
  r.sequence = reusable ? hint.sequence : 0;
  r.mask = mask;
  // Taken after the fill, because binding can itself make or retire textures and so move the
  // epochs.
  r.frame = g_texture_frame.load();
  r.epoch = g_texture_epoch.load();
  r.depth_epoch = g_depth_epoch.load();
  r.depth = targets.depth;
  for (uint32_t i = 0; i < kTextureStages; ++i) {
    if ((mask >> i & 1) == 0) continue;
    // Without an object the old bytes stay, which does no harm: the reuse check fails on a null
    // object before it compares them.
    if (const uint8_t* words = ObjectWords(image, i)) std::memcpy(r.objects[i], words, 24);
  }
  std::memcpy(r.words, shared.bytes, 512);
}

// ---- Key and pipeline reuse -----------------------------------------------

struct KeyRecord {
  uint64_t sequence = 0;
  const ShaderCacheEntry* vs = nullptr;
  const ShaderCacheEntry* ps = nullptr;
  uint64_t layout_hash = 0;
  uint64_t surface_epoch = 0;
  uint32_t primitive = 0, alpha_function = 0, target_count = 0;
  uint8_t tessellated = 0;
  int32_t ab_off = 0;
  HostSurface* colour[4] = {};
  HostSurface* depth = nullptr;
  PipelineKey key;
};
KeyRecord g_key_reuse;

// The last pipeline, with the lookup count and prebuild epoch of that moment. A moved lookup count
// shows that something else asked for a pipeline in between.
struct PipelineRecord {
  uint64_t sequence = 0;
  uint64_t lookups = 0, prebuild_epoch = 0;
  plume::RenderPipeline* pipeline = nullptr;
};
PipelineRecord g_pipeline_reuse;

// ---- Fur shells ------------------------------------------------------------

struct FurPart {
  uint64_t frame = ~0ull;
  const ShaderRecord* vs = nullptr;
  const ShaderRecord* ps = nullptr;
  uint32_t start_index = 0, start_vertex = 0, count = 0;
  int32_t base_vertex = 0;
  uint8_t indexed = 0, small = 0;
  uint32_t counter = 0;
};
FurPart g_parts[64];

// False: a surplus shell the draw leaves out.
bool FurShellDrawn(const ShaderRecord* vs, const ShaderRecord* ps, const DrawCall& call, const Targets& targets) {
  if (ps == nullptr) return true;
  // Both sides must be below 129: a 128 x 128 target counts as small, a 256 x 128 one does not.
  const bool small = targets.width < 129 && targets.height < 129;
  const int every = small ? quelm::norvi_gpu::PortraitFurShellEvery() : quelm::norvi_gpu::FurShellEvery();
  // Below 2 there is nothing to leave out, and the return also keeps 0 and negative values away
  // from the modulo below.
  if (every < 2) return true;
  if (std::find(std::begin(kFurShellHashes), std::end(kFurShellHashes), ps->host.hash) == std::end(kFurShellHashes)) return true;
  const uint64_t frame = g_texture_frame.load();
  bool drawn = true;
  FurPart* found = nullptr;
  for (FurPart& p : g_parts) {
    if (p.frame == frame && p.vs == vs && p.ps == ps && p.start_index == call.start_index && p.start_vertex == call.start_vertex &&
        p.count == call.count && p.base_vertex == call.base_vertex && p.indexed == call.indexed && p.small == small) {
      found = &p;
      break;
    }
  }
  if (found) {
    found->counter += 1;
    drawn = found->counter % static_cast<uint32_t>(every) == 0;
  } else {
    // Entries of earlier frames are free to overwrite, so the table needs no clearing. Once all 64
    // belong to this frame, a new part gets no entry and all its shells are drawn.
    for (FurPart& p : g_parts) {
      if (p.frame == frame) continue;
      p = FurPart{frame, vs, ps, call.start_index, call.start_vertex, call.count, call.base_vertex, call.indexed, small, 0};
      break;
    }
  }
  quelm::norvi_gpu::CountFurShell(drawn);
  return drawn;
}

// ---- Draw-kind statistics ---------------------------------------------------

void CountKinds(const PipelineKey& key, const Targets& targets, const ShaderRecord* ps, uint32_t alpha_function) {
  uint32_t nibbles = 0;
  bool partial = false;
  for (uint32_t i = 0; i < targets.count && i < 4; ++i) {
    // Each target has four mask bits. For two targets and mask 0xF7, target 0 gives 7, a partial
    // write, and target 1 gives 0xF, a full one.
    const uint32_t n = key.write_mask >> (4 * i) & 0xF;
    nibbles |= n;
    partial = partial || (n != 0 && n != 0xF);
  }
  const bool no_colour = targets.count == 0 || nibbles == 0;
  const bool depth_only = targets.depth != nullptr && no_colour;
  const bool plain = depth_only && ps != nullptr && alpha_function == 7 && key.alpha_to_coverage == 0;
  const uint32_t dc = key.depth_control;
  // Depth is written only with both bits set, the test (bit 1) and the write (bit 2).
  const bool writes_depth = targets.depth != nullptr && (dc & 2) != 0 && (dc & 4) != 0;
  bool stencil_op = false;
  // Stencil operations 11-19 (front), and 23-31 for the back face (bit 7).
  for (uint32_t shift : {11u, 14u, 17u}) stencil_op = stencil_op || ((dc >> shift) & 7) != 0;
  if (dc & 0x80) {
    for (uint32_t shift : {23u, 26u, 29u}) stencil_op = stencil_op || ((dc >> shift) & 7) != 0;
  }
  const bool writes_stencil = targets.depth != nullptr && (dc & 1) != 0 && stencil_op && ((key.stencil_front >> 16) & 0xFF) != 0;
  const ShaderCacheEntry* ve = key.vs();
  const ShaderCacheEntry* pe = key.ps();
  const bool exports = (ve && ve->streamConstants[0] != 0) || (pe && pe->streamConstants[0] != 0);
  const bool nothing = no_colour && !writes_depth && !writes_stencil && !exports;
  quelm::norvi_gpu::CountDrawKind(depth_only, plain, nothing, partial);
}

// Decided at the first call: a log level changed later does not switch the counts on or off.
bool DiagCountsOn() {
  static const bool on = [] {
    if (!quelm_norvi_lean_diagnostics()) return true;
    spdlog::logger* core = rex::GetLoggerRaw(rex::LogCore());
    return core != nullptr && core->level() <= spdlog::level::info;
  }();
  return on;
}

}  // namespace

// Records one draw, or returns false when something it needs is missing. True does not always mean
// that a draw was recorded, as a surplus fur shell is left out with true as well. After a false
// return, uploads and binds already made stay; the memos still match the list, so the next draw
// can go on from there.
bool DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* replay) {
  morvex::norvi_timing::Scope timing(morvex::norvi_timing::Part::kDraw);
  // Counted before any early return, so the trace's draw counts include draws that are dropped or
  // left out.
  CountDrawForTraceLocked();
  VideoState& state = State();
  if (image == nullptr) return false;
  const guest::GuestMemory& memory = guest::Memory();

  // Shaders and declaration.
  ShaderRecord* vs = FindShaderLocked(LoadBE32(image + kImageVertexShader), RecordKind::VertexShader);
  ShaderRecord* ps = FindShaderLocked(LoadBE32(image + kImagePixelShader), RecordKind::PixelShader);
  const uint32_t decl_address = LoadBE32(image + kImageDeclaration);
  VertexDeclarationRecord* decl = nullptr;
  const uint32_t* strides = nullptr;
  if (decl_address != 0) {
    // Consecutive draws with the same declaration skip the lookup. A failed lookup stores address
    // 0, so the next draw with that address tries again.
    if (decl_address != g_declaration.address) {
      RecordKind kind;
      VertexDeclarationRecord* record = nullptr;
      if (records::Lookup(decl_address, &kind) && kind == RecordKind::VertexDeclaration) {
        record = reinterpret_cast<VertexDeclarationRecord*>(memory.Translate(decl_address, kVertexDeclarationRecordBytes));
      }
      g_declaration = {record ? decl_address : 0u, record};
    }
    decl = g_declaration.address == decl_address ? g_declaration.record : nullptr;
  } else if (vs != nullptr) {
    if (vs->host.bound_declaration) {
      decl = vs->host.bound_declaration.get();
      strides = vs->host.bound_strides;
    } else if ((decl = ShaderFetchDeclarationLocked(*vs)) != nullptr) {
      strides = vs->host.fetch_strides;
    } else {
      decl = &EmptyDeclaration();
    }
  }
  if (vs == nullptr) {
    WarnDropped("vertex shader", LoadBE32(image + kImageVertexShader));
    return false;
  }
  if (decl == nullptr) {
    WarnDropped("vertex declaration", decl_address);
    return false;
  }

  // Float constants of each stage.
  FloatConstants vconst, pconst;
  vconst.image = pconst.image = image;
  vconst.base = kVertexConstants;
  pconst.base = kPixelConstants;
  // In a replay, masks tell which constants come from the image and which from the replay. The
  // replay's sequence is noted as source only if it also says which constants changed.
  if (replay != nullptr) {
    vconst.replay = pconst.replay = replay;
    vconst.from_image = replay->written_vs;
    pconst.from_image = replay->written_ps;
    vconst.changed = replay->changed_vs;
    pconst.changed = replay->changed_ps;
    if (vconst.changed) vconst.source = replay->sequence;
    if (pconst.changed) pconst.source = replay->sequence;
  }

  // Memory export: the draw's export streams, and a wait while its inputs
  // would read what a pending export is still to write.
  MemExportStream streams[kMaxMemExportStreams];
  uint32_t stream_count = 0;
  // Both stages append to one list through the same stream_count, vertex streams first.
  GatherMemExportStreams(vs->host.entry, vconst, streams, stream_count);
  if (ps != nullptr) GatherMemExportStreams(ps->host.entry, pconst, streams, stream_count);
  // Comes before the command list is ensured and the bound state synced: should the wait close the
  // list, everything below is recorded on the new one.
  if (MemExportsPendingLocked()) WaitForMemExportsLocked(state, image, call, *vs, ps, *decl, strides, streams, stream_count);

  if (!Video::EnsureCommandListLocked()) return false;
  SyncBound();
  SyncBindMemos(state.lists_opened);
  plume::RenderShader* vs_host = GetHostShader(vs);
  if (vs_host == nullptr) return false;
  plume::RenderShader* ps_host = nullptr;
  if (ps != nullptr && (ps_host = GetHostShader(ps)) == nullptr) return false;

  const ReuseSwitches& sw = Reuse();
  const ChainHint& hint = g_chain_hint;
  Targets targets;
  if (!DrawTargets(image, hint, sw, targets)) return false;
  // Needs the targets, whose size picks the portrait or the normal rate. Leaving here saves the
  // shell all texture, constant and pipeline work.
  if (!FurShellDrawn(vs, ps, call, targets)) return true;

  SharedConstants shared;
  if (PartialClear()) {
    // The first 512 bytes can stay undefined here because DrawTextures overwrites all of them;
    // 1,360 - 512 = 848 bytes are cleared.
    std::memset(shared.bytes + 512, 0, sizeof shared.bytes - 512);
  } else {
    std::memset(shared.bytes, 0, sizeof shared.bytes);
  }
  Put32(shared, 1340, 0x7F7FFFFFu);

  const ShaderCacheEntry* ve = vs->host.entry;
  const ShaderCacheEntry* pe = ps ? ps->host.entry : nullptr;
  // Both stages share the fetch slots, so a slot sampled by either one is bound once.
  const uint32_t texture_mask = (ve ? ve->textureFetchConstants : 0) | (pe ? pe->textureFetchConstants : 0);
  DrawTextures(image, texture_mask, targets, hint, sw, shared);

  // Booleans and the alpha test.
  for (uint32_t i = 0; i < 8; ++i) Put32(shared, 512 + 4 * i, LoadBE32(image + kImageBooleans + 4 * i));
  const uint32_t colour_control = LoadBE32(image + kImageColorControl);
  // Bit 3 switches the alpha test on and the low three bits choose the function. 0x0C gives
  // function 4; 0x04 has the test off and gives 7, which passes everything.
  uint32_t alpha_function = (colour_control & 8) ? (colour_control & 7) : 7;
  uint32_t alpha_ref = LoadBE32(image + kImageAlphaRef);
  // With alpha-to-mask on a single-sampled first target, the draw gets an alpha test instead:
  // function 6 against 0.5 (0x3F000000). An alpha test of the draw's own, with a function other
  // than 7, takes precedence.
  if (alpha_function == 7 && (colour_control & 0x10) && quelm::norvi_gpu::Latched().alpha_to_mask_test && ps != nullptr) {
    const HostSurface* first = targets.count ? targets.colour[0] : targets.depth;
    if (first && first->samples == 1) {
      alpha_ref = 0x3F000000u;
      alpha_function = 6;
    }
  }
  // Stored after the replacement above; the same function also goes into the pipeline key, so
  // shader and pipeline agree.
  Put32(shared, 552, alpha_ref);
  Put32(shared, 556, alpha_function);

  // Viewport.
  ViewportTargets vt;
  vt.width = targets.width;
  vt.height = targets.height;
  vt.guest_width = targets.guest_width;
  vt.guest_height = targets.guest_height;
  vt.scale_num = kScaleNumerators[targets.scale];
  vt.scale_den = kScaleDenominators[targets.scale];
  const ViewportResult vp = ChainViewport(image, vt, hint, sw);
  PutF(shared, 544, vp.x_offset);
  PutF(shared, 548, vp.y_offset);
  PutF(shared, 568, vp.x_scale);
  PutF(shared, 572, vp.y_scale);
  Put32(shared, 968, vp.pass_through);
  // As floats: the shaders divide by them.
  PutF(shared, 1328, static_cast<float>(vp.width_unscaled));
  PutF(shared, 1332, static_cast<float>(vp.height_unscaled));
  PutF(shared, 1336, static_cast<float>(ScaleFactor(targets.scale)));
  PutF(shared, 1344, vp.tile_x);
  PutF(shared, 1348, vp.tile_y);

  // Sizes are 16-bit halves in eighths: 0x00800040 gives 128 / 8 = 16 and 64 / 8 = 8. The limits
  // divide by 16, or by 8 with the switch on, and their low half is stored first: 0x08000010 gives
  // 1 and 128, or 2 and 256.
  if (call.primitive == kPrimPointList) {
    const uint32_t size = LoadBE32(image + kImagePointSize), minmax = LoadBE32(image + kImagePointMinMax);
    const float d = quelm::norvi_gpu::Latched().point_minmax_radius ? 8.0f : 16.0f;
    PutF(shared, 1312, static_cast<float>(size >> 16) / 8.0f);
    PutF(shared, 1316, static_cast<float>(size & 0xFFFF) / 8.0f);
    PutF(shared, 1320, static_cast<float>(minmax & 0xFFFF) / d);
    PutF(shared, 1324, static_cast<float>(minmax >> 16) / d);
  }

  // Geometry.
  Geometry geometry;
  if (call.tessellated) {
    uint32_t tess[3] = {};
    if (!PrepareTessellationLocked(image, call, geometry, tess)) return false;
    std::memcpy(shared.bytes + 1040, tess, sizeof tess);
  } else {
    if (!PrepareGeometryLocked(image, call, geometry)) return false;
    Put32(shared, 1052, static_cast<uint32_t>(geometry.first_vertex));
  }
  GpuStreams exported;
  // Follows the geometry step because it takes the prepared geometry as input.
  if (!ConvertExportedStreamsLocked(state, image, call, *vs, strides, *decl, geometry, exported)) return false;

  // Vertex fetch data and the float constants.
  UploadRing& ring = *Video::UploadsLocked();
  // DescribeBoundFetches also gets the shared constants to fill, so this line must stay ahead of
  // their upload.
  const uint32_t fetch_mask = (ve ? ve->memoryFetchSlots : 0) | DescribeBoundFetches(image, call, *vs, *decl, strides, shared);
  // The vertex shader the stream dump names also logs its fetch data.
  const bool dump = DumpedVertexShaderHash() != 0 && DumpedVertexShaderHash() == vs->host.hash;
  const UploadRing::Allocation fetch = UploadVertexFetchData(ring, image, call, fetch_mask, shared, memory, dump);
  if (dump && g_fetch_dump_draws < 24) {
    g_fetch_dump_draws += 1;
    // Read back from the shared block, so the line shows the address and size the shaders will
    // get. At most 24 such lines are written in a run.
    uint64_t fetch_address;
    std::memcpy(&fetch_address, shared.bytes + 560, 8);
    uint32_t fetch_bytes;
    std::memcpy(&fetch_bytes, shared.bytes + 972, 4);
    REX_INFO(rex::LogGpu(), "[fetchdump] draw: mask {:08X} fetch data {:X} bytes {} prim {} count {} tess {}", fetch_mask, fetch_address,
             fetch_bytes, call.primitive, call.count, call.tessellated ? 1 : 0);
  }
  // Static so that what one draw uploaded is still known at the next; both are per stage and
  // shared by all draws.
  static ConstantUpload vs_upload, ps_upload;
  const UploadRing::Allocation vcon = UploadFloatConstants(ring, vconst, ve ? ve->readFloatConstants : kAllRegisters, vs_upload, ve);
  const UploadRing::Allocation pcon = UploadFloatConstants(ring, pconst, pe ? pe->readFloatConstants : kNoRegisters, ps_upload, pe);
  uint32_t export_offsets[kMaxMemExportStreams] = {};
  if (stream_count != 0 && !PrepareMemExportLocked(state, streams, stream_count, shared, export_offsets)) {
    // Drawn without its exports.
    stream_count = 0;
    // Clears bytes 976 to 1039, stopping just short of the tessellation words at 1040.
    std::memset(shared.bytes + 976, 0, 64);
  }
  // Asked for even when the draw exports nothing: its address goes into every draw's constants
  // outside D3D12, and without the buffer the draw is refused below.
  plume::RenderBuffer* export_buffer = MemExportBufferLocked(state, 256);
  if (export_buffer != nullptr && detail::LatchBackend() != Backend::kD3D12) {
    const uint64_t address = export_buffer->getDeviceAddress();
    std::memcpy(shared.bytes + 960, &address, 8);
  }
  // The last point at which `shared` can still reach the GPU; values written to it later are not
  // part of this draw.
  const UploadRing::Allocation sc = ring.Upload(shared.bytes, sizeof shared.bytes, 256);
  quelm::norvi_gpu::CountSharedConstants(false);
  // Checked in one place for all uploads. The pixel constants must have memory even for a draw
  // without pixel shader, since their address and set are bound regardless.
  if (fetch.buffer == nullptr || vcon.host == nullptr || pcon.host == nullptr || sc.host == nullptr || export_buffer == nullptr) return false;

  // Pipeline key and pipeline.
  const uint32_t prim = call.primitive;
  KeyRecord& kr = g_key_reuse;
  // The key holds if the draw follows the record and each input kept there is equal: shaders,
  // layout, primitive, tessellation, alpha function, targets, surface epoch and the ab_off value.
  // The loop below adds the render state chunks.
  bool key_pass = FollowsRecord(sw, hint, kr.sequence) && kr.vs == ve && kr.ps == pe && kr.layout_hash == decl->layout_hash &&
                  kr.primitive == prim && kr.tessellated == geometry.tessellated && kr.alpha_function == alpha_function &&
                  kr.target_count == targets.count && kr.depth == targets.depth && kr.surface_epoch == SurfaceEpochLocked() &&
                  kr.ab_off == quelm::norvi_gpu::g_ab_off.load(std::memory_order_relaxed) &&
                  std::equal(targets.colour, targets.colour + targets.count, kr.colour);
  for (uint32_t c = 30; c <= 37 && key_pass; ++c) key_pass = !ChunkChanged(hint, c);
  const auto make = [&] {
    // The booleans are passed from the shared block, where they already stand in host byte order.
    return MakeKey(image, vs, ps, decl, targets, prim, geometry.tessellated != 0, reinterpret_cast<const uint32_t*>(shared.bytes + 512),
                   alpha_function);
  };
  PipelineKey key;
  bool key_made = !key_pass;
  if (key_pass) {
    key = kr.key;
    if (sw.verify) {
      const PipelineKey made = make();
      if (!(made == key)) {
        WarnVerify(g_key_warnings, fmt::format("quelm_norvi_chain_reuse_verify: the reused pipeline key differs from the one made (VS {:016X})",
                                               vs->host.hash));
        key = made;
        key_made = true;
      }
    }
  } else {
    key = make();
  }
  if (sw.on) {
    kr.sequence = hint.sequence;
    kr.vs = ve;
    kr.ps = pe;
    kr.layout_hash = decl->layout_hash;
    kr.primitive = prim;
    kr.tessellated = geometry.tessellated;
    kr.alpha_function = alpha_function;
    kr.target_count = targets.count;
    kr.depth = targets.depth;
    kr.surface_epoch = SurfaceEpochLocked();
    kr.ab_off = quelm::norvi_gpu::g_ab_off.load(std::memory_order_relaxed);
    std::copy(targets.colour, targets.colour + 4, kr.colour);
    // An untouched reuse leaves the stored key as it is and saves the copy.
    if (key_made) kr.key = key;
  }
  if (DiagCountsOn()) CountKinds(key, targets, ps, alpha_function);

  const PipelineInputs inputs{vs_host, ps_host, &decl->layout};
  PipelineRecord& pr = g_pipeline_reuse;
  plume::RenderPipeline* pipeline = nullptr;
  // Needs a reused key, the very next sequence number and no other pipeline lookup or prebuild
  // change since. The chain counter hands out 2 first, so a record still at 0 would need a 1 and
  // never matches.
  if (key_pass && pr.pipeline != nullptr && hint.sequence != 0 && hint.sequence == pr.sequence + 1 && pr.lookups == PipelineLookupsLocked() &&
      pr.prebuild_epoch == PrebuildEpochLocked()) {
    pipeline = pr.pipeline;
    if (sw.verify) {
      plume::RenderPipeline* looked = GetPipelineLocked(key, inputs);
      if (looked != pipeline) {
        WarnVerify(g_pipeline_warnings, "quelm_norvi_chain_reuse_verify: the reused pipeline differs from the one looked up");
        pipeline = looked;
      }
    }
  } else {
    // Read before the lookup: if the epoch moves meanwhile, the record keeps the older value and
    // the next draw looks the pipeline up again instead of reusing this one.
    const uint64_t epoch = PrebuildEpochLocked();
    pipeline = GetPipelineLocked(key, inputs);
    pr.prebuild_epoch = epoch;
  }
  if (sw.on) {
    pr.sequence = hint.sequence;
    pr.lookups = PipelineLookupsLocked();
    // A null pipeline is recorded too; the null check above then makes the next draw look again.
    pr.pipeline = pipeline;
  }
  if (pipeline == nullptr) return false;

  // Binding.
  if (!BindTargets(targets)) return false;
  plume::RenderCommandList* list = Video::CommandListLocked();
  SetViewport(list, plume::RenderViewport{vp.x, vp.y, vp.width, vp.height, vp.min_depth, vp.max_depth},
              plume::RenderRect{vp.scissor_left, vp.scissor_top, vp.scissor_right, vp.scissor_bottom}, targets.count);
  BindLayoutAndSets(list, state.draw_layout.get(), state.texture_set.get(), state.sampler_set.get());
  BindPipeline(list, pipeline);
  float blend[4];
  if (DrawBlendConstant(image, key, blend)) BindBlendConstant(list, blend);
  // The three constant blocks are handed over in two ways: as device addresses in the push
  // constants, and as sets 5 to 7 with offsets.
  const uint64_t push[3] = {vcon.device_address, pcon.device_address, sc.device_address};
  list->setGraphicsPushConstants(0, push, 0, sizeof push);
  BindConstantSet(list, 5, vcon.set_a, vcon.offset);
  BindConstantSet(list, 6, pcon.set_a, pcon.offset);
  BindConstantSet(list, 7, sc.set_b, sc.offset);
  StreamBinding binding;
  binding.list = list;
  binding.ring = &ring;
  binding.cache = &StreamCacheLocked();
  binding.memory = &memory;
  binding.stream_mask = StreamMask();
  // The last step that can refuse the draw; everything after it assumes that the draw is recorded.
  if (!BindStreams(binding, image, call, *vs, strides, decl->layout, decl->layout_hash, geometry, exported)) return false;

  // Profiling and the draw log.
  ProfileDrawLocked(state, targets, ps, key);
  if (DrawLogGateOpen()) DrawLog(call, geometry, vs, ps, targets, key, shared, stream_count);

  // Target bookkeeping.
  for (uint32_t i = 0; i < targets.count && i < 4; ++i) {
    // Only targets with at least one channel enabled count as written.
    if ((key.write_mask >> (4 * i) & 0xF) != 0) targets.colour[i]->write_count += 1;
  }
  if (targets.depth != nullptr) {
    const uint32_t dc = key.depth_control;
    const bool stencil = (dc & 1) != 0;
    // Depth counts as written with test and write both on, or with stencil on and a non-zero write
    // mask in bits 16 to 23. Unlike CountKinds this ignores the stencil operations, so it may
    // count a draw that changes nothing, but does not miss one that writes.
    if (((dc & 2) && (dc & 4)) || (stencil && ((key.stencil_front >> 16) & 0xFF) != 0)) targets.depth->write_count += 1;
    if (stencil) targets.depth->stencil_written = true;
  }
  Video::NoteDrawLocked();
  if (key.rect_path) {
    morvex::norvi_timing::CountDraw(true, state.rectangle_list_gs == nullptr);
  } else {
    morvex::norvi_timing::CountDraw(prim == kPrimRectangleList, false);
  }

  {
    morvex::norvi_timing::Scope draw_scope(morvex::norvi_timing::Part::kDrawCommand);
    if (geometry.indexed) {
      SetIndexBuffer(list, plume::RenderIndexBufferView{geometry.index_buffer, geometry.index_offset, geometry.index_bytes,
                                                        static_cast<plume::RenderFormat>(geometry.index_format)});
      // The patch count is passed as the instance count. Base and start arguments stay 0: the
      // index start lies in the view's offset, and without tessellation the first vertex reaches
      // the shader through the shared constants at 1052.
      list->drawIndexedInstanced(geometry.index_count, geometry.patch_count, 0, 0, 0);
    } else {
      list->drawInstanced(geometry.vertex_count, geometry.patch_count, 0, 0);
    }
  }
  // Runs after the draw, whose output it handles. The count is 0 here if the export could not be
  // prepared.
  if (stream_count != 0) {
    FinishMemExportLocked(state, streams, stream_count, export_offsets);
    // The export's copies end the render pass: the next draw binds again.
    g_bound.framebuffer = nullptr;
  }
  return true;
}

// To be called before the address can hold another declaration, as the cache compares nothing but
// the address. Other addresses leave it alone, and 0 merely clears an empty cache.
void ForgetVertexDeclarationLocked(uint32_t address) {
  if (g_declaration.address == address) g_declaration = {};
}

}  // namespace norvi::gpu
