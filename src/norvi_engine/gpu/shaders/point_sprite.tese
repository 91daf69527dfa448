#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
#include "point_sprite_common.glsl"
layout(quads, equal_spacing, cw) in;
layout(location = 0) in Varyings { VARYING_MEMBERS } v_in[];
layout(location = 0) out Varyings { VARYING_MEMBERS } v_out;
void main() {
  vec2 corner = vec2(gl_TessCoord.x > 0.5 ? 1.0 : 0.0, gl_TessCoord.y > 0.5 ? 1.0 : 0.0);
  vec2 h = SpriteHalfSize(v_in[0].ps, gl_in[0].gl_Position.w);
  gl_Position = gl_in[0].gl_Position + vec4((corner * 2.0 - 1.0) * h, 0.0, 0.0);
  COPY_VARYINGS(v_out, v_in[0])
  v_out.pc = corner;
}
