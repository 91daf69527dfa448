// The build step that makes the generated shader table from the test
// title's game data: the shader dump over the image files (in place of the
// runtime's loaded images), then the shader cache builder over the dump.
#pragma once

#include <filesystem>
#include <string>

#include "norvi_shim/shader_dump.h"

namespace morvex::norvi_tool {

struct TitleShaderTableArgs {
  std::string assets;       // the game data folder: default.xex, media/module/<name>.xex
  std::string dump;         // folder for the dumped containers
  std::string table;        // the shader table source to write
  std::string common;       // shader_common.h
  std::string dxcompiler;   // the compiler library
  std::string package;      // the SPIR-V package to write; empty: none
  std::string linked;       // the table the program links (see LinkedShaderTable); empty: none
};

// The copy of the builder's table source `table` that the program links:
// the same rows with no SPIR-V (every row's SPIR-V offset and size 0, an
// empty blob), so every shader comes from the SPIR-V package and the
// program's answer to "are the game's shaders built in" agrees with where
// they come from. False with `error` when `table` is not in the builder's
// form.
bool LinkedShaderTable(const std::string& table, std::string& linked, std::string& error);

// The shader dump over the image files of the game data folder `assets`
// (default.xex, media/module/<name>.xex) into `dump`, as DumpShaders does
// over the runtime's loaded images; `log` receives the notes it logs.
bool DumpTitleShaders(const std::filesystem::path& assets, const std::filesystem::path& dump, DumpResult& result,
                      std::string& error, const Dump::LogFn& log);

// 0 when the dump, the builder and the linked copy succeeded; 1 when the
// dump failed (its reason on stderr); 2 when the linked copy could not be
// made; otherwise the builder's status.
int BuildTitleShaderTable(const TitleShaderTableArgs& args);

}  // namespace morvex::norvi_tool
