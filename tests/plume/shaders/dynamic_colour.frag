#version 450
// The colour at the set's dynamic offset.
layout(set = 0, binding = 0) uniform Colour { vec4 colour; };
layout(location = 0) out vec4 o;
void main() { o = colour; }
