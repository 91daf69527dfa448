#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#include "tables.glsl"
layout(set = 0, binding = 0) uniform texture2D g_Textures[kTextureCount];
layout(location = 0) out vec4 o_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) + ivec2(g_Push.translate);
  o_color = texelFetch(g_Textures[g_Push.textureIndex], p, 0);
}
