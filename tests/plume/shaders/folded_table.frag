#version 450
// A texel of the texture table at set 4, sampled with the sampler table at
// set 1, scaled by the constants at set 7's dynamic offset: sets 0-5 hold
// images and samplers, 6-8 one dynamic constant buffer each.
layout(set = 4, binding = 0) uniform texture2D textures[4];
layout(set = 1, binding = 0) uniform sampler samplers[2];
layout(set = 7, binding = 0) uniform Draw {
  vec4 scale;
  uint texture_index;
};
layout(location = 0) out vec4 o;
void main() { o = texture(sampler2D(textures[texture_index], samplers[1]), vec2(0.5)) * scale; }
