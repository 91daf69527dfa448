// Built-in geometry expansion: the varyings of translated vertex shaders,
// one variable a location in the order they declare them (pixel shaders
// read the same locations): 0-15 texture coordinates, 16-17 colours,
// 18-20 normals, 21 tangent, 22 binormal, 23 point coordinate, 24 point
// size. X(location, type, input name, output name).
#define VARYINGS(X) \
  X(0, vec4, i_tc0, o_tc0) \
  X(1, vec4, i_tc1, o_tc1) \
  X(2, vec4, i_tc2, o_tc2) \
  X(3, vec4, i_tc3, o_tc3) \
  X(4, vec4, i_tc4, o_tc4) \
  X(5, vec4, i_tc5, o_tc5) \
  X(6, vec4, i_tc6, o_tc6) \
  X(7, vec4, i_tc7, o_tc7) \
  X(8, vec4, i_tc8, o_tc8) \
  X(9, vec4, i_tc9, o_tc9) \
  X(10, vec4, i_tc10, o_tc10) \
  X(11, vec4, i_tc11, o_tc11) \
  X(12, vec4, i_tc12, o_tc12) \
  X(13, vec4, i_tc13, o_tc13) \
  X(14, vec4, i_tc14, o_tc14) \
  X(15, vec4, i_tc15, o_tc15) \
  X(16, vec4, i_col0, o_col0) \
  X(17, vec4, i_col1, o_col1) \
  X(18, vec4, i_nrm0, o_nrm0) \
  X(19, vec4, i_nrm1, o_nrm1) \
  X(20, vec4, i_nrm2, o_nrm2) \
  X(21, vec4, i_tan, o_tan) \
  X(22, vec4, i_bin, o_bin) \
  X(23, vec2, i_pc, o_pc) \
  X(24, float, i_ps, o_ps)
// Per-vertex arrays in, one vertex out (geometry and domain stages).
#define DECLARE_IN_ARRAY(l, T, i, o) layout(location = l) in T i[];
#define DECLARE_OUT(l, T, i, o) layout(location = l) out T o;
#define DECLARE_OUT_ARRAY(l, T, i, o) layout(location = l) out T o[];
// Control points pass through unchanged.
#define COPY_CONTROL_POINT(l, T, i, o) o[gl_InvocationID] = i[gl_InvocationID];
// The varyings of input vertex 0.
#define COPY_FIRST(l, T, i, o) o = i[0];
// w.x * first + w.y * second + w.z * third; needs a vec3 w in scope.
#define BLEND_THREE(l, T, i, o) o = w.x * i[0] + w.y * i[1] + w.z * i[2];
