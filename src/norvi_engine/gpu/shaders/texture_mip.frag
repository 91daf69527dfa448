#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#include "tables.glsl"
layout(set = 0, binding = 0) uniform texture2D g_Textures[kTextureCount];
layout(location = 0) out vec4 o_color;
void main() {
  // Box filter for one reduced level: n x n texels of mip 0.
  int n = max(int(g_Push.param0), 1);
  ivec2 size = textureSize(g_Textures[g_Push.textureIndex], 0);
  ivec2 base = ivec2(floor(gl_FragCoord.xy)) * n;
  vec4 sum = vec4(0.0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      ivec2 p = min(base + ivec2(x, y), size - 1);
      sum += texelFetch(g_Textures[g_Push.textureIndex], p, 0);
    }
  }
  o_color = sum / float(n * n);
}
