// What the six shader and vertex-declaration hooks do, on guest addresses:
// create the heap records, register shaders the title built itself, and
// bind a declaration to a vertex shader. Whatever touches renderer state
// (the memo, the guest-shader map, bindings) is queued to the render
// thread, locked.
//
// Threads: the calling guest thread, without the renderer state mutex; the
// record heap and registry take their own locks.
#pragma once

#include <cstdint>

namespace norvi::gpu::native {

// Guest address of a new shader record for the container at `container`,
// 0 when there is none, it is not a container (logged) or the heap is full.
uint32_t CreateShaderRecord(uint32_t container, bool pixel);
// Guest address of a new declaration record for the element array, 0 when
// there is none or the heap is full. Elements stop at the end marker or
// after 64.
uint32_t CreateVertexDeclarationRecord(uint32_t elements);
// Binds the declaration (and, with `strides`, its streams' strides: 16
// big-endian words) to the vertex shader `shader`.
void BindVertexShader(uint32_t shader, uint32_t declaration, uint32_t strides);
// The title's own shader objects: their header words, the vertex shader's
// fetch tables, then the record of their container.
void XGRegisterVertexShader(uint32_t shader, uint32_t microcode);
void XGRegisterPixelShader(uint32_t shader, uint32_t microcode);
void RegisterGuestShader(uint32_t shader, uint32_t microcode, bool pixel);

// Guest physical address (low 29 bits) to host, through the physical store
// (GuestMemory::PhysicalSpan); null when the range is not wholly backed.
uint8_t* TranslatePhysical(uint32_t physical, uint32_t length);

}  // namespace norvi::gpu::native
