/*
 * Answers which shader record belongs to a guest address and manages what hangs on such a record:
 * its host shader, its declarations and its end. A look-up goes through a small memo, then the
 * registry of heap records, then the map of objects the title registered itself. The memo keeps
 * raw pointers and null answers, so code that adds, replaces or frees a record has to clear its
 * address there. Host shaders are created on first use under the record's own mutex, while the
 * functions ending in Locked rely on the renderer state mutex.
 */
#include "shader_records.h"

#include <rex/logging.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "guest_memory.h"
#include "shader_library.h"

namespace norvi::gpu {

namespace {

// Shader look-up memo, one per kind class (1 pixel, 0 every other kind).
// Address 0 is never stored, so a zeroed way is empty. Class 0 is shared by
// several kinds, so a way also keeps the kind it answered for and only a
// look-up of that kind hits it.
struct MemoWay {
  uint32_t address = 0;
  RecordKind kind = RecordKind::VertexShader;
  ShaderRecord* result = nullptr;
  bool Holds(uint32_t a, RecordKind k) const { return address == a && kind == k; }
};
static_assert(sizeof(MemoWay) == 16);
struct Memo {
  // The latest answer, tried before the sets. A hit here leaves the order inside the set
  // unchanged.
  MemoWay last;
  MemoWay sets[1024][4];
};
Memo g_memo[2];  // render thread, state mutex

// Records of shaders the title registers itself, by object address.
std::unordered_map<uint32_t, std::unique_ptr<ShaderRecord>>& GuestShaders() {
  // The map is never deleted, so the records left in it are not destroyed at process exit.
  static auto* map = [] {
    auto* m = new std::unordered_map<uint32_t, std::unique_ptr<ShaderRecord>>();
    m->max_load_factor(1.0f);
    return m;
  }();
  return *map;
}

// The multiplication wraps at 32 bits and the shift keeps the top 10, which gives a set from 0 to
// 1023.
uint32_t MemoSet(uint32_t address) { return (address * 0x9E3779B1u) >> 22; }
Memo& MemoOf(RecordKind kind) { return g_memo[kind == RecordKind::PixelShader ? 1 : 0]; }

// The registry is asked first. An address registered there under another kind still falls through
// to the title's own objects.
ShaderRecord* ResolveShader(uint32_t address, RecordKind kind) {
  RecordKind registered;
  if (records::Lookup(address, &registered) && registered == kind) {
    return reinterpret_cast<ShaderRecord*>(guest::Memory().Translate(address, kShaderRecordBytes));
  }
  auto& map = GuestShaders();
  if (auto it = map.find(address); it != map.end() && it->second->head.kind == kind) return it->second.get();
  return nullptr;
}

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
uint64_t Fnv(uint64_t hash, uint64_t value) { return (hash ^ value) * kFnvPrime; }

void WriteElement(GuestVertexElement& e, uint16_t stream, uint16_t offset, uint32_t type, uint8_t usage,
                  uint8_t usage_index) {
  morvex::util::StoreBE16(e.bytes + 0, stream);
  morvex::util::StoreBE16(e.bytes + 2, offset);
  morvex::util::StoreBE32(e.bytes + 4, type);
  e.bytes[8] = 0;  // method
  e.bytes[9] = usage;
  e.bytes[10] = usage_index;
  e.bytes[11] = 0;
}

}  // namespace

ShaderRecord::~ShaderRecord() { DestroyCachedShader(host.host_shader.exchange(nullptr)); }

ShaderRecord* FindShaderLocked(uint32_t address, RecordKind kind) {
  if (address == 0) return nullptr;
  Memo& memo = MemoOf(kind);
  if (memo.last.Holds(address, kind)) return memo.last.result;
  MemoWay* ways = memo.sets[MemoSet(address)];
  ShaderRecord* result = nullptr;
  int hit = -1;
  for (int i = 0; i < 4; ++i) {
    if (ways[i].Holds(address, kind)) {
      hit = i;
      break;
    }
  }
  if (hit >= 0) {
    const MemoWay found = ways[hit];
    // A hit moves to the front: found in way 2, the order A B C D becomes C A B D.
    for (int j = hit; j > 0; --j) ways[j] = ways[j - 1];
    ways[0] = found;
    result = found.result;
  } else {
    result = ResolveShader(address, kind);
    // A miss pushes out way 3 and goes in at the front, even when the result is null.
    for (int j = 3; j > 0; --j) ways[j] = ways[j - 1];
    ways[0] = MemoWay{address, kind, result};
  }
  memo.last = MemoWay{address, kind, result};
  return result;
}

void ForgetShaderAddressLocked(uint32_t address) {
  if (address == 0) return;
  // No kind is given, so both classes are cleared, and each way of the set is checked because
  // class 0 can hold one address under several kinds.
  for (Memo& memo : g_memo) {
    for (MemoWay& way : memo.sets[MemoSet(address)]) {
      if (way.address == address) way = MemoWay{};
    }
    if (memo.last.address == address) memo.last = MemoWay{};
  }
}

int ReleaseGuestShaderLocked(uint32_t address) {
  const int erased = static_cast<int>(GuestShaders().erase(address));
  // The erased record is already freed here, so a memo entry left behind would dangle.
  if (erased != 0) ForgetShaderAddressLocked(address);
  return erased;
}

void BuildDeclarationLayout(VertexDeclarationRecord& record) {
  record.layout = BuildHostVertexLayout(record.elements.data(), static_cast<uint32_t>(record.elements.size()));
  // The hash depends on order and covers location, format, slot and offset of the inputs, then the
  // stream strides. Element usage is not mixed in directly, so declarations with equal host
  // layouts get equal hashes.
  uint64_t hash = kFnvOffset;
  for (const plume::RenderInputElement& in : record.layout.inputs) {
    hash = Fnv(hash, in.location);
    hash = Fnv(hash, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in.format))));
    hash = Fnv(hash, in.slotIndex);
    hash = Fnv(hash, in.alignedByteOffset);
  }
  for (const HostVertexStream& s : record.layout.streams) hash = Fnv(hash, s.stride);
  record.layout_hash = hash;
}

VertexDeclarationRecord* ShaderFetchDeclarationLocked(ShaderRecord& record) {
  detail::ShaderRecordHost& h = record.host;
  if (h.fetch_tried) return h.fetch_declaration.get();
  // Set before the work, so a shader that yields no declaration answers null from then on without
  // another pass over its rows.
  h.fetch_tried = 1;
  const ShaderCacheEntry* entry = h.entry;
  if (entry == nullptr || entry->vertexInputCount == 0) return nullptr;
  auto decl = std::make_unique<VertexDeclarationRecord>();
  decl->head.kind = RecordKind::VertexDeclaration;
  for (uint32_t i = 0; i < entry->vertexInputCount; ++i) {
    const ShaderVertexInput& row = g_shaderVertexInputs[entry->vertexInputOffset + i];
    // Fetch slot 95 is stream 0, 94 stream 1, ...; 78 and 79 name streams
    // past the 16 a declaration binds.
    if (row.slot < 78 || row.slot > 95) continue;
    // Slot 93 gives stream 2; slots 79 and 78 give 16 and 17, whose elements are kept but whose
    // strides are not recorded below.
    const uint32_t stream = 95u - row.slot;
    const uint32_t type = FetchDeclType(row.format, (row.formatFlags & 1) != 0, (row.formatFlags & 2) != 0);
    if (type == kIgnoreElementType) continue;
    GuestVertexElement e;
    // The row counts offsets in 32-bit words: 3 becomes byte offset 12. The stride is scaled the
    // same way.
    WriteElement(e, static_cast<uint16_t>(stream), static_cast<uint16_t>(row.offset * 4u), type, row.usage,
                 row.usageIndex);
    decl->elements.push_back(e);
    // The first row of a stream with a stride decides it.
    if (stream < 16 && h.fetch_strides[stream] == 0) h.fetch_strides[stream] = uint32_t{row.stride} * 4u;
  }
  if (decl->elements.empty()) return nullptr;
  BuildDeclarationLayout(*decl);
  h.fetch_declaration = std::move(decl);
  return h.fetch_declaration.get();
}

plume::RenderShader* GetHostShader(ShaderRecord* record) {
  if (record == nullptr || record->host.entry == nullptr) return nullptr;
  detail::ShaderRecordHost& h = record->host;
  if (plume::RenderShader* s = h.host_shader.load(std::memory_order_acquire)) return s;
  // Creation is serialised per record. The pointer is loaded again under the mutex because another
  // thread may have stored it during the wait, and a second creation would leak one shader.
  std::lock_guard lock(h.host_shader_mutex);
  if (plume::RenderShader* s = h.host_shader.load(std::memory_order_acquire)) return s;
  // The thread that held the mutex before may have failed and cleared the entry.
  if (h.entry == nullptr) return nullptr;
  plume::RenderShader* s = CreateCachedShader(*h.entry);
  if (s == nullptr) {
    REX_ERROR(rex::LogGpu(), "Creating shader {:016X} failed", h.hash);
    h.entry = nullptr;  // later calls answer null at once
    return nullptr;
  }
  // Release pairs with the acquire loads above, so a thread that sees the pointer also sees the
  // finished shader.
  h.host_shader.store(s, std::memory_order_release);
  return s;
}

void DestroyShaderRecord(ShaderRecord* record) {
  if (record == nullptr) return;
  const uint32_t address = record->head.guest_address;
  // The memo entry and the registration both go before the memory is freed, so neither can lead to
  // a dead record. The host shader is exchanged for null, which leaves the destructor nothing to
  // destroy a second time.
  ForgetShaderAddressLocked(address);
  {
    std::lock_guard lock(record->host.host_shader_mutex);
    DestroyCachedShader(record->host.host_shader.exchange(nullptr));
  }
  records::Unregister(address);
  record->~ShaderRecord();
  records::FreeRaw(record);
}

void DestroyVertexDeclarationRecord(VertexDeclarationRecord* record) {
  if (record == nullptr) return;
  const uint32_t address = record->head.guest_address;
  // Cached uses of the address are dropped first, since the heap may hand the same address to a
  // later record.
  ForgetVertexDeclarationLocked(address);
  records::Unregister(address);
  record->~VertexDeclarationRecord();
  records::FreeRaw(record);
}

void RegisterGuestShaderLocked(const GuestShaderRegistration& r) {
  const RecordKind kind = r.pixel ? RecordKind::PixelShader : RecordKind::VertexShader;
  std::unique_ptr<ShaderRecord>& slot = GuestShaders()[r.address];
  // Registering the same container again keeps the record, and with it the host shader and
  // bindings already made.
  if (slot && slot->host.hash == r.hash && slot->head.kind == kind) return;
  // Needed for a new address as well, which may have a null answer stored; for a replaced one, the
  // assignment below frees the record the memo points to.
  ForgetShaderAddressLocked(r.address);
  slot = std::make_unique<ShaderRecord>();
  slot->head.kind = kind;
  slot->head.guest_address = r.address;
  slot->host.hash = r.hash;
  slot->host.entry = FindShaderEntry(r.hash);
  PipelineShaderLoaded(slot->host.entry);
}

void BindShaderDeclarationLocked(const ShaderBind& bind) {
  ShaderRecord* record = FindShaderLocked(bind.shader, RecordKind::VertexShader);
  if (record == nullptr || bind.declaration == nullptr) return;
  // The shader owns a private copy, so it stays valid after the title's declaration is destroyed.
  // Streams missing from the list keep their earlier stride.
  record->host.bound_declaration = std::make_unique<VertexDeclarationRecord>(*bind.declaration);
  for (const auto& [stream, stride] : bind.strides) {
    if (stream < 16) record->host.bound_strides[stream] = stride;
  }
}

ShaderRecord* GuestShaderRecordForTesting(uint32_t address) {
  auto& map = GuestShaders();
  auto it = map.find(address);
  return it != map.end() ? it->second.get() : nullptr;
}

void ResetShaderRecordsForTesting() {
  GuestShaders().clear();
  // All-zero ways count as empty because address 0 is never looked up.
  std::memset(static_cast<void*>(g_memo), 0, sizeof(g_memo));
}

}  // namespace norvi::gpu
