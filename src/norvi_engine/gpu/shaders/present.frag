#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#include "tables.glsl"
// The present: the frame's colour through the output exponent and, when
// param1's bits name a ramp slot, through the game's 256-entry ramp.
layout(set = 0, binding = 0) uniform texture2D g_Textures[kTextureCount];
layout(set = 1, binding = 0) uniform sampler g_Samplers[kSamplerCount];
layout(location = 0) in vec2 i_uv;
layout(location = 0) out vec4 o_color;
void main() {
  vec4 s = texture(sampler2D(g_Textures[g_Push.textureIndex], g_Samplers[g_Push.samplerIndex]), i_uv);
  vec3 c = clamp(s.rgb, vec3(0.0), vec3(1.0));
  // x^1 is x: the common case skips the per-pixel power.
  if (g_Push.param0 != 1.0) c = pow(c, vec3(g_Push.param0));
  uint ramp = floatBitsToUint(g_Push.param1);
  if (ramp != 0u) {
    ivec3 i = ivec3(roundEven(clamp(c, vec3(0.0), vec3(1.0)) * 255.0));
    c.r = texelFetch(g_Textures[ramp], ivec2(i.r, 0), 0).r;
    c.g = texelFetch(g_Textures[ramp], ivec2(i.g, 0), 0).g;
    c.b = texelFetch(g_Textures[ramp], ivec2(i.b, 0), 0).b;
  }
  o_color = vec4(c, 1.0);
}
