// Point sprites: a point's square in clip space, from the draw's shared
// constants. The draw pushes three device addresses (vertex-stage, pixel-
// stage and shared constants, 8 bytes each); the shared block is read
// through the third. Two-word addresses need no 64-bit integers.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
layout(push_constant) uniform DrawAddresses {
  uvec2 vertex_constants;
  uvec2 pixel_constants;
  uvec2 shared_constants;
} g_Draw;
// The 1,360-byte shared constants as words.
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer SharedWords {
  uint w[340];
};
// Byte offsets in the shared constants: point width and height (floats,
// guest pixels), the size's minimum and maximum, and the target's unscaled
// width and height (floats). The host viewport spans the target in pass-
// through draws; otherwise it is the guest's own, whose size the shared
// constants do not carry (their scales read 1 then), so the target's size
// stands in for it: exact for viewports that cover the target.
const uint kPointSize = 1312u, kPointMinMax = 1320u, kTargetSize = 1328u;
vec2 SharedFloat2(SharedWords s, uint offset) {
  return vec2(uintBitsToFloat(s.w[offset >> 2]), uintBitsToFloat(s.w[(offset >> 2) + 1u]));
}
// Width and height in guest pixels: the vertex shader's size when it writes
// one (above 0), else the device's; then limited to the device's maximum
// (0: none) and minimum.
vec2 SpriteSize(SharedWords s, float vertex_size) {
  vec2 size = vertex_size > 0.0 ? vec2(vertex_size) : SharedFloat2(s, kPointSize);
  const vec2 limits = SharedFloat2(s, kPointMinMax);
  if (limits.y > 0.0) size = min(size, vec2(limits.y));
  return max(size, vec2(limits.x));
}
// Half the square in clip space at the point's w: half the size over half
// the viewport's, both in guest pixels, so the render scale enlarges the
// square as it does the rest of the picture.
vec2 SpriteHalfSize(float vertex_size, float w) {
  SharedWords s = SharedWords(g_Draw.shared_constants);
  return SpriteSize(s, vertex_size) / SharedFloat2(s, kTargetSize) * w;
}
