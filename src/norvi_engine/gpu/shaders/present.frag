#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#include "tables.glsl"
layout(set = 0, binding = 0) uniform texture2D g_Textures[kTextureCount];
layout(set = 1, binding = 0) uniform sampler g_Samplers[kSamplerCount];
layout(location = 0) in vec2 i_uv;
layout(location = 0) out vec4 o_color;
void main() {
  vec4 c = texture(sampler2D(g_Textures[g_Push.textureIndex], g_Samplers[g_Push.samplerIndex]), i_uv);
  if (g_Push.param0 > 0.0 && g_Push.param0 != 1.0) c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(g_Push.param0));
  if (g_Push.param1 != 0.0) {
    // 256-entry ramp in a 256 x 1 texture of the table.
    uint ramp = uint(g_Push.param1);
    ivec3 i = clamp(ivec3(c.rgb * 255.0 + 0.5), ivec3(0), ivec3(255));
    c.r = texelFetch(g_Textures[ramp], ivec2(i.r, 0), 0).r;
    c.g = texelFetch(g_Textures[ramp], ivec2(i.g, 0), 0).g;
    c.b = texelFetch(g_Textures[ramp], ivec2(i.b, 0), 0).b;
  }
  o_color = c;
}
