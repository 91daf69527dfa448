#version 450
// Vertex i is a point at the centre of pixel column i of a 4 x 1 target.
void main() {
  gl_Position = vec4((float(gl_VertexIndex) + 0.5) / 2.0 - 1.0, 0.0, 0.0, 1.0);
  gl_PointSize = 1.0;
}
