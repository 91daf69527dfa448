// Depth resolve: the guest's 32-bit depth-stencil word from a float depth.
uint EncodeDepth(float d, uint s, bool float24) {
  uint v;
  if (float24) {
    float c = clamp(d, 0.0, 1.9999998807907104);
    if (c < 6.103515625e-05) {
      v = uint(c * 17179869184.0);  // c * 2^34
    } else {
      uint b = floatBitsToUint(c);
      v = (((b >> 23) - 112u) << 20) | ((b >> 3) & 0xFFFFFu);
    }
  } else {
    v = uint(clamp(d, 0.0, 1.0) * 16777215.0 + 0.5);
  }
  return (v << 8) | s;
}
vec4 WordBytes(uint w) {
  return vec4(float(w & 255u), float((w >> 8) & 255u), float((w >> 16) & 255u), float(w >> 24)) / 255.0;
}
