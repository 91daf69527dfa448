// Test support: a Xenos vertex shader that fetches vertex data by address (the memory form of
// vfetch) and exports each element it fetched, for readbacks of fetch data and memory export.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "xenos_asm/xenos_asm.h"

namespace morvex_test {

// r1 = the vertex index; r2 = vfetch of vertex fetch slot `slot` (64..95) by
// r1.x (four words a vertex, 32_32_32_32_FLOAT, no vertex element: the
// memory form); eA = r1.xxxx * c251 + c250 (c250 the export stream); eM0 =
// r2; oPos = r2.
inline xenos_asm::ShaderDesc FetchAndExport(uint32_t slot = 64) {
  using namespace xenos_asm;
  ShaderDesc d;
  d.pixel = false;
  d.constants = {{"g_ExportStream", 2, 250, 2}};
  d.interpolators = {InterpolatorWord(5, 0, 0)};
  VertexFetchOp fetch;
  fetch.sourceRegister = 1;
  fetch.destRegister = 2;
  fetch.constantIndex = slot / 3;
  fetch.slotSelect = slot % 3;
  fetch.format = 38;
  fetch.stride = 4;
  AluOp address = VectorOp(11, 32, 15, R(1, "xxxx"), C(251), C(250));
  address.exportData = true;
  d.program.exec(kExec, {I(Mov(1, 15, R(0, "xxxx"))), I(fetch)});
  d.program.exec(kExecEnd, {I(address), I(ExportMov(33, 15, R(2))), I(ExportMov(62, 15, R(2))), I(ExportMov(0, 15, R(2)))});
  return d;
}

// The driver ctest runs the test on, for the names of files a test leaves.
inline std::string TestDriver() {
  const char* d = std::getenv("MORVEX_TEST_DRIVER");
  return d ? d : "default";
}

}  // namespace morvex_test
