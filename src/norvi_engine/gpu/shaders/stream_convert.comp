#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform StreamConvertPushBlock {
  uint source;
  uint sourceOffset;
  uint destOffset;
  uint vertices;
  uint guestStrideWords;
  uint hostStrideWords;
  uint elementCount;
  uint pad;
  uvec4 elements[4];
} g_Push;
layout(set = 0, binding = 0) buffer Words { uint w[]; } g_Buffers[3];
uint Swap(uint v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }
uint Src(uint i) {
  if (g_Push.source == 0u) return Swap(g_Buffers[0].w[i]);
  return Swap(g_Buffers[1].w[i]);
}
void Put(uint i, float v) { g_Buffers[2].w[i] = floatBitsToUint(v); }
void main() {
  uint id = gl_GlobalInvocationID.x;
  if (g_Push.elementCount == 0u || id >= g_Push.vertices * g_Push.elementCount) return;
  uint vertex = id / g_Push.elementCount;
  uint element = id % g_Push.elementCount;
  uvec4 e4 = g_Push.elements[element / 2u];
  uvec2 e = (element & 1u) == 0u ? e4.xy : e4.zw;
  uint src = g_Push.sourceOffset + vertex * g_Push.guestStrideWords + (e.x & 0xFFFFu);
  uint dst = g_Push.destOffset + vertex * g_Push.hostStrideWords + (e.x >> 16);
  uint v = Src(src);
  switch (e.y) {
    case 0u: g_Buffers[2].w[dst] = v; break;
    case 1u: case 2u: case 3u:
      for (uint k = 0u; k <= e.y; ++k) g_Buffers[2].w[dst + k] = Src(src + k);
      break;
    case 4u: {
      vec4 c = unpackUnorm4x8(v);
      Put(dst, c.x); Put(dst + 1u, c.y); Put(dst + 2u, c.z); Put(dst + 3u, c.w);
      break;
    }
    case 5u: {
      // Guest order: the high half is the first component.
      vec2 c = unpackSnorm2x16((v >> 16) | (v << 16));
      Put(dst, c.x); Put(dst + 1u, c.y);
      break;
    }
    case 6u: {
      vec2 c = unpackHalf2x16((v >> 16) | (v << 16));
      Put(dst, c.x); Put(dst + 1u, c.y);
      break;
    }
    case 7u: {
      Put(dst, float(v & 0x7FFu) / 2047.0);
      Put(dst + 1u, float((v >> 11) & 0x7FFu) / 2047.0);
      Put(dst + 2u, float(v >> 22) / 1023.0);
      break;
    }
    default: break;
  }
}
