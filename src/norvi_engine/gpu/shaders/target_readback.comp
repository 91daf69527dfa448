#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(constant_id = 0) const uint kTextureCount = 8192u;
layout(push_constant) uniform TargetReadbackPushBlock {
  uint textureIndex;
  uint width;
  uint height;
  uint scaleNumerator;
  uint scaleDenominator;
  uint pad0, pad1, pad2;
} g_Push;
layout(set = 0, binding = 0) uniform texture2D g_Textures[kTextureCount];
layout(set = 1, binding = 0) buffer Words { uint g_Words[]; };
uvec2 Box(uint x, uint size) {
  uint num = g_Push.scaleNumerator, den = g_Push.scaleDenominator;
  uint b = min((2u * x * num + den) / (2u * den), size - 1u);
  uint e = (2u * (x + 1u) * num + den) / (2u * den);
  e = min(max(e, b + 1u), size);
  return uvec2(b, e);
}
void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= g_Push.width || id.y >= g_Push.height) return;
  ivec2 size = textureSize(g_Textures[g_Push.textureIndex], 0);
  uvec2 bx = Box(id.x, uint(size.x));
  uvec2 by = Box(id.y, uint(size.y));
  vec3 sum = vec3(0.0);
  for (uint y = by.x; y < by.y; ++y)
    for (uint x = bx.x; x < bx.y; ++x) sum += texelFetch(g_Textures[g_Push.textureIndex], ivec2(x, y), 0).rgb;
  vec3 c = clamp(sum / float((bx.y - bx.x) * (by.y - by.x)), 0.0, 1.0);
  uvec3 u = uvec3(c * 255.0 + 0.5);
  g_Words[id.y * g_Push.width + id.x] = 0xFFu + (u.r << 8) + (u.g << 16) + (u.b << 24);
}
