/*
 * Turns shader containers and vertex element arrays into records, and binds declarations to
 * shaders. Creation allocates a heap record, fills it and registers its address; registration
 * keeps the title's own object, writes its header words and passes on its address, kind and hash.
 * Both paths hash the container and capture it when the shader table lacks it. Guest memory is
 * read on the calling thread, while changes to the look-up state are queued as tasks that carry
 * values or copies.
 */
#include "shader_objects.h"

#include <rex/logging.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "guest_memory.h"
#include "records.h"
#include "render_queue_ops.h"
#include "shader_library.h"
#include "shader_records.h"
#include "task_parcels.h"

namespace norvi::gpu::native {

namespace {

using guest::Memory;

constexpr uint32_t kContainerMagic = 0x102A11;  // first three bytes; the fourth holds flags
constexpr uint32_t kVertexContainerOffset = 872;
constexpr uint32_t kPixelContainerOffset = 40;

// The first two words are big-endian, as guest code reads them; kind and address stay in host
// order. The count starts at 1, the creator's reference.
void WriteHead(RecordHead& head, RecordKind kind, uint32_t address, uint32_t resource_word) {
  morvex::util::StoreBE32(head.resource_be, resource_word);
  morvex::util::StoreBE32(head.ref_count_be, 1);
  head.kind = kind;
  head.guest_address = address;
}

void ForgetCreatedShaderTask(uint32_t address) { ForgetShaderAddressLocked(address); }

// A 12-byte guest-to-guest copy of the vertex fetch tables.
void CopyGuest12(uint32_t dest, uint32_t source) {
  const uint8_t* s = Memory().Translate(source, 12);
  uint8_t* d = Memory().Translate(dest, 12);
  if (s != nullptr && d != nullptr) std::memmove(d, s, 12);
}

}  // namespace

uint8_t* TranslatePhysical(uint32_t physical, uint32_t length) {
  const guest::GuestSpan span = Memory().PhysicalSpan(physical, length);
  return span.size == length ? span.data : nullptr;
}

uint32_t CreateShaderRecord(uint32_t container, bool pixel) {
  const uint8_t* c = Memory().Translate(container, 12);
  if (c == nullptr) return 0;
  const char* which = pixel ? "Pixel" : "Vertex";
  // The low byte holds flags and is shifted out: 0x102A1101 and 0x102A1100 both pass.
  if ((morvex::util::LoadBE32(c) >> 8) != kContainerMagic) {
    REX_ERROR(rex::LogGpu(), "Create{}Shader: not a shader container (flags {:08X})", which, morvex::util::LoadBE32(c));
    return 0;
  }
  // The hash reads header and microcode: both must lie in guest memory.
  const uint64_t extent = ShaderContainerExtent(c);
  // The 64-bit comparison comes first because the cast would cut a larger extent to a small length
  // that might translate.
  if (extent > 0xFFFFFFFFull || Memory().Translate(container, static_cast<uint32_t>(extent)) == nullptr) {
    REX_ERROR(rex::LogGpu(), "Create{}Shader: container at {:08X} runs past guest memory ({} bytes)", which, container,
              extent);
    return 0;
  }
  void* block = records::AllocRaw(kShaderRecordBytes);
  if (block == nullptr) return 0;
  std::memset(block, 0, kShaderRecordBytes);
  auto* record = new (block) ShaderRecord();
  const uint32_t address = Memory().ToGuest(record);
  const RecordKind kind = pixel ? RecordKind::PixelShader : RecordKind::VertexShader;
  WriteHead(record->head, kind, address, pixel ? kPixelShaderResourceWord : kVertexShaderResourceWord);
  const uint64_t hash = HashShaderContainer(c);
  const ShaderCacheEntry* entry = FindShaderEntry(hash);
  if (entry == nullptr) CaptureMissingShader(c, pixel, hash);
  record->host.hash = hash;
  record->host.entry = entry;
  // Registered only once head, hash and entry are filled in, because from here on a look-up of the
  // address can return the record.
  records::Register(address, kind);
  PipelineShaderLoaded(entry);
  // A look-up of this address may have cached "no shader" before.
  QueueTask(&ForgetCreatedShaderTask, address, true);
  return address;
}

uint32_t CreateVertexDeclarationRecord(uint32_t elements) {
  // An address outside guest memory is no element array either.
  if (Memory().Translate(elements, 12) == nullptr) return 0;
  void* block = records::AllocRaw(kVertexDeclarationRecordBytes);
  if (block == nullptr) return 0;
  std::memset(block, 0, kVertexDeclarationRecordBytes);
  auto* record = new (block) VertexDeclarationRecord();
  const uint32_t address = Memory().ToGuest(record);
  WriteHead(record->head, RecordKind::VertexDeclaration, address, kVertexDeclarationResourceWord);
  for (uint32_t i = 0; i < kMaxDeclarationElements; ++i) {
    const uint8_t* p = Memory().Translate(elements + 12 * i, 12);
    // An array running out of guest memory ends there.
    if (p == nullptr || morvex::util::LoadBE32(p + 4) == kIgnoreElementType) break;
    GuestVertexElement e;
    std::memcpy(e.bytes, p, 12);
    record->elements.push_back(e);
  }
  BuildDeclarationLayout(*record);
  records::Register(address, RecordKind::VertexDeclaration);
  return address;
}

void BindVertexShader(uint32_t shader, uint32_t declaration, uint32_t strides) {
  RecordKind kind;
  if (declaration == 0 || !records::Lookup(declaration, &kind) || kind != RecordKind::VertexDeclaration) return;
  const auto* record =
      reinterpret_cast<const VertexDeclarationRecord*>(Memory().Translate(declaration, kVertexDeclarationRecordBytes));
  if (record == nullptr) return;
  ShaderBind bind;
  bind.shader = shader;
  // The task gets its own copy, so it does not depend on the declaration still existing when the
  // render thread reaches it.
  bind.declaration = std::make_shared<const VertexDeclarationRecord>(*record);
  // Strides are read now, not in the task. Several elements of one stream just repeat its pair.
  // Without an array the list stays empty and the shader's bound strides remain as they were.
  if (const uint8_t* s = Memory().Translate(strides, 16 * 4)) {
    for (const GuestVertexElement& e : bind.declaration->elements) {
      const uint32_t stream = e.Stream();
      if (stream > 15) continue;
      bind.strides.emplace_back(stream, morvex::util::LoadBE32(s + 4 * stream));
    }
  }
  QueueParcelTask([bind = std::move(bind)] { BindShaderDeclarationLocked(bind); }, true);
}

void XGRegisterVertexShader(uint32_t s, uint32_t m) {
  if (s == 0) return;
  const auto& mem = Memory();
  uint8_t* object = mem.Translate(s, kVertexContainerOffset);
  if (object == nullptr) return;
  // The container starts right at offset 872, so clearing must stop there; the first two words are
  // written below.
  std::memset(object + 8, 0, kVertexContainerOffset - 8);
  morvex::util::StoreBE32(object + 32, m);
  morvex::util::StoreBE32(object + 0, 0x00000006);
  morvex::util::StoreBE32(object + 4, 1);
  const uint32_t host_order = 0x0000FFFF;  // the title reads this word in host order
  std::memcpy(object + 20, &host_order, 4);
  const uint32_t c = s + kVertexContainerOffset;
  // Flag bit 0x20 in the container's fourth byte asks for a second table, 416 bytes after the
  // first in the object.
  const uint32_t passes = (mem.Load8(c + 3) & 0x20) ? 2 : 1;
  for (uint32_t k = 0; k < passes; ++k) {
    const uint32_t d = mem.Load32(c + 24 + 8 * k);
    const uint32_t n = mem.Load32(c + d + 28);
    if (n != 0) {
      // Two different origins: `d` counts from the container, while the word stored at `c + d`
      // counts from the microcode address.
      const uint32_t base = mem.Load32(c + d) + m;
      uint32_t index = c + d + 36 + 4 * mem.Load32(c + d + 24);
      uint32_t dest = s + 68 + 416 * k;
      for (uint32_t i = 0; i < n; ++i, index += 4, dest += 12) {
        // The low 12 bits of the index word pick a 12-byte entry: 5 reads from base + 60. The
        // third entry (i = 2) of the second pass goes to s + 68 + 416 + 24 = s + 508.
        const uint32_t source = base + 12 * (mem.Load32(index) & 0xFFF);
        if (source != dest && source != 0 && dest != 0) CopyGuest12(dest, source);
      }
    }
    mem.Store32(s + 40 + 416 * k, 0xFFFFFFFFu);
  }
  RegisterGuestShader(s, m, false);
}

void XGRegisterPixelShader(uint32_t s, uint32_t m) {
  if (s == 0) return;
  uint8_t* object = Memory().Translate(s, kPixelContainerOffset);
  if (object == nullptr) return;
  std::memset(object + 8, 0, kPixelContainerOffset - 8);
  morvex::util::StoreBE32(object + 0, 0x00000007);
  morvex::util::StoreBE32(object + 4, 1);
  const uint32_t host_order = 0x0000FFFF;
  std::memcpy(object + 20, &host_order, 4);
  morvex::util::StoreBE32(object + 24, m);
  RegisterGuestShader(s, m, true);
}

void RegisterGuestShader(uint32_t s, uint32_t m, bool pixel) {
  const auto& mem = Memory();
  const uint32_t h = s + (pixel ? kPixelContainerOffset : kVertexContainerOffset);
  // A microcode address with any of the top three bits set is virtual.
  const bool is_virtual = (m >> 29) != 0;
  // For example, 0x82000000 >> 29 is 4 and takes the virtual translation; 0x1F000000 >> 29 is 0
  // and takes the physical one.
  auto microcode_at = [&](uint32_t length) -> const uint8_t* {
    return is_virtual ? mem.Translate(m, length) : TranslatePhysical(m, length);
  };
  const uint8_t* header = mem.Translate(h, 12);
  if (header == nullptr || microcode_at(1) == nullptr) return;
  const uint32_t w = morvex::util::LoadBE32(header);
  const uint32_t f = morvex::util::LoadBE32(header + 4);
  const uint32_t len = morvex::util::LoadBE32(header + 8);
  const bool vertex_flag = (w & 1u) != 0;
  // Flag bit 0 marks a vertex container, so equality with `pixel` means the wrong kind. The limits
  // bound the copy below to 64 KiB plus 1 MiB, and 36 header bytes at least cover the three words
  // the hash needs.
  if ((w >> 8) != kContainerMagic || f < 36 || f > 65536 || vertex_flag == pixel || len < 1 || len > 0x100000) {
    REX_ERROR(rex::LogGpu(), "XGRegister{}Shader {:08X}: no shader container at {:08X} (flags {:08X})",
              pixel ? "Pixel" : "Vertex", s, h, w);
    return;
  }
  const uint8_t* full_header = mem.Translate(h, f);
  const uint8_t* microcode = microcode_at(len);
  if (full_header == nullptr || microcode == nullptr) return;
  // Header and microcode are found through separate addresses, but the hash runs over one
  // contiguous block. Joined, they hash like the same container passed to CreateShaderRecord in
  // one piece.
  std::vector<uint8_t> copy(size_t{f} + len);
  std::memcpy(copy.data(), full_header, f);
  std::memcpy(copy.data() + f, microcode, len);
  const uint64_t hash = HashShaderContainer(copy.data());
  if (FindShaderEntry(hash) == nullptr) CaptureMissingShader(copy.data(), pixel, hash);
  const GuestShaderRegistration r{s, pixel, hash};
  QueueParcelTask([r] { RegisterGuestShaderLocked(r); }, true);
}

}  // namespace norvi::gpu::native
