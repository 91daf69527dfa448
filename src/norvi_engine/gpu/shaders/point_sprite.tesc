#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
layout(vertices = 1) out;
layout(location = 0) in Varyings { VARYING_MEMBERS } v_in[];
layout(location = 0) out Varyings { VARYING_MEMBERS } v_out[];
void main() {
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
  COPY_VARYINGS(v_out[gl_InvocationID], v_in[gl_InvocationID])
  gl_TessLevelOuter[0] = 1.0;
  gl_TessLevelOuter[1] = 1.0;
  gl_TessLevelOuter[2] = 1.0;
  gl_TessLevelOuter[3] = 1.0;
  gl_TessLevelInner[0] = 1.0;
  gl_TessLevelInner[1] = 1.0;
}
