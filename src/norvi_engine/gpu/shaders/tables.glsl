// Built-in shaders: the bindless tables and the utility push constants.
// The table sizes are specialization constants: the renderer passes the
// sizes in force (smaller than 8192 and 256 on devices with low limits).
layout(constant_id = 0) const uint kTextureCount = 8192u;
layout(constant_id = 1) const uint kSamplerCount = 256u;

layout(push_constant) uniform UtilityPushBlock {
  vec2 scale;
  vec2 translate;
  uint textureIndex;
  uint samplerIndex;
  float param0;
  float param1;
} g_Push;
