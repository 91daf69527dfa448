#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
layout(triangles) in;
layout(triangle_strip, max_vertices = 4) out;
VARYINGS(DECLARE_IN_ARRAY)
VARYINGS(DECLARE_OUT)
void Emit(vec3 w) {
  gl_Position = w.x * gl_in[0].gl_Position + w.y * gl_in[1].gl_Position + w.z * gl_in[2].gl_Position;
  VARYINGS(BLEND_THREE)
  EmitVertex();
}
void main() {
  Emit(vec3(1, 0, 0));
  Emit(vec3(0, 1, 0));
  Emit(vec3(0, 0, 1));
  // Fourth corner: second + third - first.
  Emit(vec3(-1, 1, 1));
  EndPrimitive();
}
