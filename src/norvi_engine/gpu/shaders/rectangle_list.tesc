#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
layout(vertices = 3) out;
VARYINGS(DECLARE_IN_ARRAY)
VARYINGS(DECLARE_OUT_ARRAY)
void main() {
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
  VARYINGS(COPY_CONTROL_POINT)
  if (gl_InvocationID == 0) {
    gl_TessLevelOuter[0] = 1.0;
    gl_TessLevelOuter[1] = 1.0;
    gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelOuter[3] = 1.0;
    gl_TessLevelInner[0] = 1.0;
    gl_TessLevelInner[1] = 1.0;
  }
}
