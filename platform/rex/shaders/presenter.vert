#version 450
// Stand-in for the kit GPU path's shader: the presenter's dialog pass.
// The presenter's dialog pass: positions in the UI's coordinate space.
layout(push_constant) uniform Push {
  vec2 scale;
  vec2 translate;
} push;
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_color;
void main() {
  vec2 p = in_pos * push.scale + push.translate;
  // Vulkan's y points down, the scale's up.
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  out_uv = in_uv;
  out_color = in_color;
}
