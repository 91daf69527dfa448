// Host records of the title's shaders and vertex declarations: what the draw
// path needs of each (shader table entry, host shader, declaration layout,
// bound strides), the look-up of a shader record by guest address with its
// memo, the declaration a shader's own vertex fetches describe, and record
// destruction.
//
// Two homes for shader records: records made by the create hooks live in the
// record heap (the guest object is the record, registered by kind); records
// of shaders the title builds itself and registers live on the host heap in
// the guest-shader map (their first 24 bytes stay zero).
//
// Threads: every function whose name ends in Locked, the memo and the
// guest-shader map belong to the render thread with the renderer state
// mutex held. GetHostShader may run on the render thread without it (the
// record's own mutex makes creation happen once). The two destroy
// functions run from render-thread tasks queued locked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host_vertex_layout.h"
#include "records.h"
#include "shader_cache.h"

namespace plume {
class RenderShader;
}

namespace norvi::gpu {

// Resource words of the records' guest headers.
constexpr uint32_t kVertexShaderResourceWord = 0x00100006;
constexpr uint32_t kPixelShaderResourceWord = 0x00100007;
constexpr uint32_t kVertexDeclarationResourceWord = 0x00100005;
constexpr uint32_t kShaderRecordBytes = 312;
constexpr uint32_t kVertexDeclarationRecordBytes = 608;
constexpr uint32_t kMaxDeclarationElements = 64;

// Guest-visible head of both records (byte offsets):
//   0 u32 BE resource word, 4 u32 BE reference count (heap records only),
//   8 16 zero bytes, 24 u32 host RecordKind, 28 u32 host guest address.
struct RecordHead {
  uint8_t resource_be[4];
  uint8_t ref_count_be[4];
  uint8_t zero[16];
  RecordKind kind;
  uint32_t guest_address;
};
static_assert(sizeof(RecordHead) == 32);
static_assert(offsetof(RecordHead, zero) == 8 && offsetof(RecordHead, kind) == 24 &&
              offsetof(RecordHead, guest_address) == 28);

struct VertexDeclarationRecord {
  RecordHead head{};
  // Host fields.
  std::vector<GuestVertexElement> elements;  // as the guest wrote them
  HostVertexLayout layout;
  uint64_t layout_hash = 0;
};

namespace detail {
// hash and entry are set before the record is registered (creation thread)
// and then belong to the render thread with the rest; host_shader is read
// without a lock and made under host_shader_mutex.
struct ShaderRecordHost {
  uint64_t hash = 0;                        // container hash
  const ShaderCacheEntry* entry = nullptr;  // null: the table lacks the hash
  std::unique_ptr<VertexDeclarationRecord> bound_declaration;
  uint32_t bound_strides[16] = {};  // bytes, by stream
  std::unique_ptr<VertexDeclarationRecord> fetch_declaration;
  uint32_t fetch_strides[16] = {};  // bytes, by stream
  uint8_t fetch_tried = 0;
  std::mutex host_shader_mutex;                            // guards host_shader's creation
  std::atomic<plume::RenderShader*> host_shader{nullptr};  // owned
};
}  // namespace detail

struct ShaderRecord {
  RecordHead head{};
  detail::ShaderRecordHost host;
  uint8_t reserved[kShaderRecordBytes - sizeof(RecordHead) - sizeof(detail::ShaderRecordHost)] = {};

  ShaderRecord() = default;
  ~ShaderRecord();
  ShaderRecord(const ShaderRecord&) = delete;
  ShaderRecord& operator=(const ShaderRecord&) = delete;

  bool pixel() const { return head.kind == RecordKind::PixelShader; }
};
static_assert(sizeof(ShaderRecord) == kShaderRecordBytes);
static_assert(sizeof(VertexDeclarationRecord) <= kVertexDeclarationRecordBytes);

// The record of a shader object, or null (0, unknown, or another kind).
// Memoised per kind class (pixel / everything else), null answers too.
ShaderRecord* FindShaderLocked(uint32_t address, RecordKind kind);
// Drops the guest-shader map's record of `address`; answers how many went.
int ReleaseGuestShaderLocked(uint32_t address);
// Rebuilds the record's host layout from its elements and hashes it.
void BuildDeclarationLayout(VertexDeclarationRecord& record);
// The declaration the shader's own vertex fetches describe (built once,
// success or not), or null.
VertexDeclarationRecord* ShaderFetchDeclarationLocked(ShaderRecord& record);
// The record's host shader, made on first use; null without a table entry
// or when creation failed (logged once; the entry is then dropped).
plume::RenderShader* GetHostShader(ShaderRecord* record);
// Render-thread tasks of the resource-destroy hook for registered kinds
// 0/1 and 2. Renderer state mutex held (queued locked).
void DestroyShaderRecord(ShaderRecord* record);
void DestroyVertexDeclarationRecord(VertexDeclarationRecord* record);

// Forgets `address` in both memo classes.
void ForgetShaderAddressLocked(uint32_t address);

// Render-thread tasks the shader hooks queue (locked), with their data.
struct GuestShaderRegistration {
  uint32_t address = 0;
  bool pixel = false;
  uint64_t hash = 0;
};
void RegisterGuestShaderLocked(const GuestShaderRegistration& r);
struct ShaderBind {
  uint32_t shader = 0;
  std::shared_ptr<const VertexDeclarationRecord> declaration;
  std::vector<std::pair<uint32_t, uint32_t>> strides;  // (stream, stride in bytes)
};
void BindShaderDeclarationLocked(const ShaderBind& bind);

// Tests: the guest-shader map's record of `address` (null when none), and a
// clean memo and map.
ShaderRecord* GuestShaderRecordForTesting(uint32_t address);
void ResetShaderRecordsForTesting();

}  // namespace norvi::gpu
