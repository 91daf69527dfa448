#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
layout(quads, equal_spacing, cw) in;
VARYINGS(DECLARE_IN_ARRAY)
VARYINGS(DECLARE_OUT)
void main() {
  float u = gl_TessCoord.x, v = gl_TessCoord.y;
  // Corner weights of the first, second and third vertex.
  vec3 w = (u <= 0.5 && v <= 0.5) ? vec3(1, 0, 0) : (v <= 0.5) ? vec3(0, 1, 0) : (u <= 0.5) ? vec3(0, 0, 1) : vec3(-1, 1, 1);
  gl_Position = w.x * gl_in[0].gl_Position + w.y * gl_in[1].gl_Position + w.z * gl_in[2].gl_Position;
  VARYINGS(BLEND_THREE)
}
