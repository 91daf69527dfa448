// Point sprites: the draw's shared point constants (push constants of the
// draw layout): point size (x, y), minimum and maximum, viewport scale.
layout(push_constant) uniform PointPushBlock {
  vec2 pointSize;
  vec2 pointMinMax;
  vec2 viewportScale;
} g_Point;
vec2 SpriteHalfSize(float vertex_size, float w) {
  vec2 size = vertex_size > 0.0 ? vec2(vertex_size) : g_Point.pointSize;
  if (g_Point.pointMinMax.y > 0.0) size = min(size, vec2(g_Point.pointMinMax.y));
  size = max(size, vec2(g_Point.pointMinMax.x));
  return 0.5 * size * g_Point.viewportScale * w;
}
