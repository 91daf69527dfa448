#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
#include "point_sprite_common.glsl"
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
VARYINGS(DECLARE_IN_ARRAY)
VARYINGS(DECLARE_OUT)
void main() {
  vec2 h = SpriteHalfSize(i_ps[0], gl_in[0].gl_Position.w);
  for (int c = 0; c < 4; ++c) {
    vec2 corner = vec2(float(c & 1), float(c >> 1));
    gl_Position = gl_in[0].gl_Position + vec4((corner * 2.0 - 1.0) * h, 0.0, 0.0);
    VARYINGS(COPY_FIRST)
    o_pc = corner;
    EmitVertex();
  }
  EndPrimitive();
}
