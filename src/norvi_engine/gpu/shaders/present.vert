#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#include "tables.glsl"
layout(location = 0) out vec2 o_uv;
void main() {
  // One triangle over the viewport from the vertex index.
  vec2 t = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(t * 2.0 - 1.0, 0.0, 1.0);
  o_uv = t * g_Push.scale + g_Push.translate;
}
