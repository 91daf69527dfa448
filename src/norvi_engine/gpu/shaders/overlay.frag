#version 450
#extension GL_GOOGLE_include_directive : require
#include "tables.glsl"
layout(set = 0, binding = 0) uniform texture2D g_Textures[kTextureCount];
layout(set = 1, binding = 0) uniform sampler g_Samplers[kSamplerCount];
layout(location = 0) in vec2 i_uv;
layout(location = 1) in vec4 i_color;
layout(location = 0) out vec4 o_color;
void main() {
  o_color = i_color * texture(sampler2D(g_Textures[g_Push.textureIndex], g_Samplers[g_Push.samplerIndex]), i_uv);
}
