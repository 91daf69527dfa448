#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
#include "point_sprite_common.glsl"
layout(quads, equal_spacing, cw) in;
VARYINGS(DECLARE_IN_ARRAY)
VARYINGS(DECLARE_OUT)
void main() {
  vec2 corner = vec2(gl_TessCoord.x > 0.5 ? 1.0 : 0.0, gl_TessCoord.y > 0.5 ? 1.0 : 0.0);
  vec2 h = SpriteHalfSize(i_ps[0], gl_in[0].gl_Position.w);
  gl_Position = gl_in[0].gl_Position + vec4((corner * 2.0 - 1.0) * h, 0.0, 0.0);
  VARYINGS(COPY_FIRST)
  o_pc = corner;
}
