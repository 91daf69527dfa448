#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#include "tables.glsl"
#include "depth_resolve_common.glsl"
layout(set = 0, binding = 0) uniform texture2DMS g_Depth[kTextureCount];
layout(set = 2, binding = 0) uniform utexture2DMS g_Stencil[kTextureCount];
layout(location = 0) out float o_depth;
layout(location = 1) out vec4 o_words;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) + ivec2(g_Push.translate);
  float d = texelFetch(g_Depth[g_Push.textureIndex], p, 0).r;
  uint s = 0u;
  if (g_Push.param1 != 0.0) s = texelFetch(g_Stencil[g_Push.samplerIndex], p, 0).r & 255u;
  o_depth = d;
  o_words = WordBytes(EncodeDepth(d, s, g_Push.param0 != 0.0));
}
