#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
layout(triangles) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 0) in Varyings { VARYING_MEMBERS } v_in[];
layout(location = 0) out Varyings { VARYING_MEMBERS } v_out;
void Emit(vec3 w) {
  gl_Position = w.x * gl_in[0].gl_Position + w.y * gl_in[1].gl_Position + w.z * gl_in[2].gl_Position;
  BLEND_VARYINGS(v_out, w, v_in[0], v_in[1], v_in[2])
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
