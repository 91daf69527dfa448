#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
#extension GL_EXT_scalar_block_layout : require
#include "tables.glsl"
// The kit's 20-byte immediate vertices, read from the upload ring through
// the address in param0/param1 (low, high words): plume's stand-in binds no
// vertex buffers.
struct ImmediateVertex {
  vec2 position;
  vec2 uv;
  uint color;
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Vertices {
  ImmediateVertex v[];
};
layout(location = 0) out vec2 o_uv;
layout(location = 1) out vec4 o_color;
void main() {
  Vertices vertices = Vertices(uvec2(floatBitsToUint(g_Push.param0), floatBitsToUint(g_Push.param1)));
  ImmediateVertex v = vertices.v[gl_VertexIndex];
  vec2 p = v.position * g_Push.scale + g_Push.translate;
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  o_uv = v.uv;
  o_color = unpackUnorm4x8(v.color);
}
