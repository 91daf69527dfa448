// Stand-in DirectX Shader Compiler: buffer memory by device address after glslang.
//
// glslang's HLSL front end has no vk::RawBufferLoad/Store, so the common
// header reaches the vertex fetch data and the memory-export buffer through
// two storage buffers, descriptor sets 8 and 9. The renderer's pipeline
// layout has eight sets (0-7) and binds neither: both buffers are reached
// by the 64-bit device address the renderer writes into the shared constant
// block (set 7, binding 0), as two 32-bit words. This pass rewrites every
// access to those two buffers into a PhysicalStorageBuffer access through
// a pointer bitcast from that uvec2, so no 64-bit integer type is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dxc_standin {

// A storage buffer the pass replaces: its descriptor set and the byte of the
// shared constant block that holds its address (low word, high word after).
struct AddressedBuffer {
  uint32_t set;
  uint32_t shared_byte;
};

// The fetch data (set 8, shared byte 560) and the export buffer (set 9,
// shared byte 960).
inline constexpr AddressedBuffer kAddressedBuffers[] = {{8, 560}, {9, 960}};
// Descriptor set and binding of the shared constant block.
inline constexpr uint32_t kSharedBlockSet = 7;
inline constexpr uint32_t kSharedBlockBinding = 0;

// Rewrites `spirv` in place. A module without either buffer is left as it
// is. False with `log` saying why when a buffer is used in a way the pass
// does not handle (anything but loads and stores of 32-bit words through
// access chains) or the shared block is missing or not uint4[].
bool LowerAddressedBuffers(std::vector<uint32_t>& spirv, std::string& log);

}  // namespace dxc_standin
