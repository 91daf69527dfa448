// Test title: the fixed-address data of its image (see title_data.h).
#include "default/title_data.h"

#include <bit>

namespace test_title {

namespace {

class Writer {
 public:
  explicit Writer(uint32_t address, uint32_t size) {
    section_.address = address;
    section_.bytes.assign(size, 0);
  }
  void U32(uint32_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) section_.bytes.at(offset + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void U16(uint32_t offset, uint16_t v) {
    section_.bytes.at(offset) = static_cast<uint8_t>(v >> 8);
    section_.bytes.at(offset + 1) = static_cast<uint8_t>(v);
  }
  void F32(uint32_t offset, float v) { U32(offset, std::bit_cast<uint32_t>(v)); }
  DataSection Take() { return std::move(section_); }

 private:
  DataSection section_;
};

constexpr uint32_t F(float v) { return std::bit_cast<uint32_t>(v); }

// The device pointer cell and the cell it names (the title's device, 0
// until the device is made).
DataSection DeviceCells() {
  Writer w(kDevicePointerCell, kDeviceGlobal + 4 - kDevicePointerCell);
  w.U32(0, kDeviceGlobal);
  return w.Take();
}

// The full-screen viewport the tiling hooks fall back on:
// 0 x, 4 y, 8 width, 12 height (integers), 16 min Z, 20 max Z (floats).
DataSection ViewportRecord() {
  Writer w(kViewportRecord, 24);
  w.U32(8, 1280);
  w.U32(12, 720);
  w.F32(20, 1.0f);
  return w.Take();
}

// Per GPU format: bits 0-7 bits per texel, bits 8-11 the colour target
// format number (for the float depth format, 1).
DataSection FormatTable() {
  static constexpr uint8_t kBpp[64] = {
      1,  1,  8,  16, 16, 16, 32, 32, 8,  8,  16, 16, 16, 0,  32, 16,  // 0x00
      32, 32, 4,  8,  8,  64, 32, 32, 16, 32, 64, 16, 32, 64, 16, 32,  // 0x10
      64, 32, 64, 128, 32, 64, 128, 8, 16, 16, 32, 8,  8,  16, 16, 16,  // 0x20
      32, 8,  32, 4,  8,  8,  32, 32, 32, 96, 4,  4,  4,  4,  32, 32,  // 0x30
  };
  struct Target {
    uint8_t format, number;
  };
  static constexpr Target kTargets[] = {{0x07, 2},  {0x17, 1},  {0x19, 4},  {0x1A, 5}, {0x1F, 6},
                                        {0x20, 7},  {0x24, 14}, {0x25, 15}, {0x3E, 1}, {0x3F, 3}};
  Writer w(kFormatTable, 128);
  for (uint32_t f = 0; f < 64; ++f) w.U16(2 * f, kBpp[f]);
  for (const Target& t : kTargets) w.U16(2 * t.format, static_cast<uint16_t>(kBpp[t.format] | (t.number << 8)));
  return w.Take();
}

// The capability record (304 bytes) the library hands out as is.
DataSection CapsRecord() {
  struct Field {
    uint32_t offset, value;
  };
  static constexpr Field kFields[] = {
      {0x00, 1},           // device type: hardware
      {0x04, 0},           // adapter
      {0x08, 0x00020000},  // caps
      {0x0C, 0x00000020},  // presentation intervals: one
      {0x58, 8192},        // largest texture width
      {0x5C, 8192},        // largest texture height
      {0x60, 1024},        // largest volume extent
      {0x64, 8192},        // texture repeat
      {0x68, 8192},        // texture aspect ratio
      {0x6C, 16},          // anisotropy
      {0x70, F(1e10f)},    // largest w
      {0x74, F(-8192.f)},  // guard band left
      {0x78, F(-8192.f)},  // guard band top
      {0x7C, F(8192.f)},   // guard band right
      {0x80, F(8192.f)},   // guard band bottom
      {0x98, 6},           // clip planes
      {0xA0, F(256.f)},    // largest point size
      {0xA4, 0x00FFFFFF},  // largest primitive count
      {0xA8, 0x00FFFFFF},  // largest vertex index
      {0xAC, 16},          // streams
      {0xB0, 255},         // stream stride
      {0xB4, 0xFFFE0300},  // vertex shader version
      {0xB8, 256},         // vertex shader constants
      {0xBC, 0xFFFF0300},  // pixel shader version
      {0xC0, F(65504.f)},  // pixel shader value range
      {0xE4, 4},           // simultaneous render targets
  };
  Writer w(kCapsRecord, kCapsBytes);
  for (const Field& f : kFields) w.U32(f.offset, f.value);
  return w.Take();
}

DataSection VblankHandler() {
  Writer w(kVblankHandler, kVblankHandlerBytes);
  for (uint32_t i = 0; i < kVblankHandlerCode.size(); ++i) w.U32(4 * i, kVblankHandlerCode[i]);
  return w.Take();
}

// The state tables: per state {word A, word B, default value}, the two
// words being the library's setter and its register word for the state.
DataSection RenderStates() {
  struct Default {
    uint8_t state;
    uint32_t value;
  };
  static constexpr Default kDefaults[] = {
      {10, 1},          {11, 3},          {12, 1},          {14, 6},          {17, 0xFFFFFFFF},
      {18, 1},          {21, 1},          {26, 7},          {32, 7},          {34, 0xFF},
      {35, 0xFF},       {39, 7},          {41, 0xFF},       {42, 0xFF},       {44, F(1.0f)},
      {45, F(1.0f)},    {47, F(256.0f)},  {48, 1},          {49, 0xFFFFFFFF}, {53, 0xF},
      {54, 0xF},        {55, 0xF},        {56, 0xF},        {58, F(1.0f)},    {59, F(1.0f)},
      {76, 1},          {83, 0xFFFF},     {85, 0xAA},       {86, F(1.0f)},    {87, F(1.0f)},
      {88, F(1.0f)},    {89, F(1.0f)},    {94, 1},          {98, 1},          {99, F(1.0f)},
  };
  Writer w(kRenderStateTable, 12 * kRenderStateCount);
  for (uint32_t i = 0; i < kRenderStateCount; ++i) {
    w.U32(12 * i, 0x82160000 + 0x20 * i);
    w.U32(12 * i + 4, 0x82170000 + 0x20 * i);
  }
  for (const Default& d : kDefaults) w.U32(12 * d.state + 8, d.value);
  return w.Take();
}

DataSection SamplerStates() {
  struct Default {
    uint8_t state;
    uint32_t value;
  };
  static constexpr Default kDefaults[] = {{4, 1}, {5, 1}, {9, 1}, {13, 13}, {19, 1}};
  Writer w(kSamplerStateTable, 12 * kSamplerStateCount);
  for (uint32_t j = 0; j < kSamplerStateCount; ++j) {
    w.U32(12 * j, 0x82164000 + 0x20 * j);
    w.U32(12 * j + 4, 0x82174000 + 0x20 * j);
  }
  for (const Default& d : kDefaults) w.U32(12 * d.state + 8, d.value);
  return w.Take();
}

DataSection LibraryWords() {
  Writer w(kLibraryWordA, 8);
  w.U32(0, 0x00000001);
  w.U32(4, 0x0000000F);
  return w.Take();
}

// The protection switch and the shared-depth word start at 0.
DataSection ResourceWords() { return Writer(kWord821ED308, kWord821ED330 + 4 - kWord821ED308).Take(); }

// 1280 x 720, colour format 6, a depth buffer of format 0x16:
// 0 width, 4 height, 8 colour format, 36 depth on, 40 depth format.
DataSection ScenarioParams() {
  Writer w(kScenarioParams, 124);
  w.U32(0, 1280);
  w.U32(4, 720);
  w.U32(8, 6);
  w.U32(36, 1);
  w.U32(40, 0x16);
  return w.Take();
}

}  // namespace

std::vector<DataSection> FixedData() {
  std::vector<DataSection> out;
  out.push_back(DeviceCells());
  out.push_back(ViewportRecord());
  out.push_back(FormatTable());
  out.push_back(CapsRecord());
  out.push_back(VblankHandler());
  out.push_back(RenderStates());
  out.push_back(SamplerStates());
  out.push_back(LibraryWords());
  out.push_back(ResourceWords());
  out.push_back(ScenarioParams());
  return out;
}

}  // namespace test_title
