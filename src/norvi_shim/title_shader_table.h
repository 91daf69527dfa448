// The build step that makes the generated shader table from the test
// title's game data: the shader dump over the image files (in place of the
// runtime's loaded images), then the shader cache builder over the dump.
#pragma once

#include <string>

namespace morvex::norvi_tool {

struct TitleShaderTableArgs {
  std::string assets;       // the game data folder: default.xex, media/module/<name>.xex
  std::string dump;         // folder for the dumped containers
  std::string table;        // the shader table source to write
  std::string common;       // shader_common.h
  std::string dxcompiler;   // the compiler library
  std::string package;      // the SPIR-V package to write; empty: none
};

// 0 when both the dump and the builder succeeded; 1 when the dump failed
// (its reason on stderr); otherwise the builder's status.
int BuildTitleShaderTable(const TitleShaderTableArgs& args);

}  // namespace morvex::norvi_tool
