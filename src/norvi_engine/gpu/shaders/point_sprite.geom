#version 450
#extension GL_GOOGLE_include_directive : require
#include "varyings.glsl"
#include "point_sprite_common.glsl"
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 0) in Varyings { VARYING_MEMBERS } v_in[];
layout(location = 0) out Varyings { VARYING_MEMBERS } v_out;
void main() {
  vec2 h = SpriteHalfSize(v_in[0].ps, gl_in[0].gl_Position.w);
  for (int c = 0; c < 4; ++c) {
    vec2 corner = vec2(float(c & 1), float(c >> 1));
    gl_Position = gl_in[0].gl_Position + vec4((corner * 2.0 - 1.0) * h, 0.0, 0.0);
    COPY_VARYINGS(v_out, v_in[0])
    v_out.pc = corner;
    EmitVertex();
  }
  EndPrimitive();
}
