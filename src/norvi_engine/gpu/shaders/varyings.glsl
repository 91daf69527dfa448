// Built-in geometry expansion: the varyings of translated vertex shaders,
// as one block. Locations: 0-15 texture coordinates, 16-17 colours,
// 18 normal, 19 tangent, 20 binormal, 21 point coordinate, 22 point size.
#define VARYING_MEMBERS vec4 tc[16]; vec4 col[2]; vec4 nrm; vec4 tan; vec4 bin; vec2 pc; float ps;
#define COPY_VARYINGS(dst, src)                   \
  for (int k_ = 0; k_ < 16; ++k_) dst.tc[k_] = src.tc[k_]; \
  dst.col[0] = src.col[0];                         \
  dst.col[1] = src.col[1];                         \
  dst.nrm = src.nrm;                               \
  dst.tan = src.tan;                               \
  dst.bin = src.bin;                               \
  dst.pc = src.pc;                                 \
  dst.ps = src.ps;
// dst = w.x * a + w.y * b + w.z * c for every varying.
#define BLEND_VARYINGS(dst, w, a, b, c)                                            \
  for (int k_ = 0; k_ < 16; ++k_) dst.tc[k_] = w.x * a.tc[k_] + w.y * b.tc[k_] + w.z * c.tc[k_]; \
  for (int k_ = 0; k_ < 2; ++k_) dst.col[k_] = w.x * a.col[k_] + w.y * b.col[k_] + w.z * c.col[k_]; \
  dst.nrm = w.x * a.nrm + w.y * b.nrm + w.z * c.nrm;                               \
  dst.tan = w.x * a.tan + w.y * b.tan + w.z * c.tan;                               \
  dst.bin = w.x * a.bin + w.y * b.bin + w.z * c.bin;                               \
  dst.pc = w.x * a.pc + w.y * b.pc + w.z * c.pc;                                   \
  dst.ps = w.x * a.ps + w.y * b.ps + w.z * c.ps;
