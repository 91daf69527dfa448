// Build tool: the test title's shader table from its game data.
#include <cstdio>

#include "norvi_shim/title_shader_table.h"

// Hands five required arguments and up to two optional ones to BuildTitleShaderTable, whose return
// value becomes the exit status.
int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fprintf(stderr,
                 "usage: %s <assets> <dump folder> <table.cpp> <shader_common.h> <libdxcompiler.so> [package "
                 "[linked table.cpp]]\n",
                 argv[0]);
    return 2;
  }
  // argc counts the program name, so 7 means a package without a linked table; an omitted argument
  // is passed as an empty string.
  morvex::norvi_tool::TitleShaderTableArgs args{argv[1], argv[2], argv[3], argv[4], argv[5],
                                                argc >= 7 ? argv[6] : "", argc == 8 ? argv[7] : ""};
  return morvex::norvi_tool::BuildTitleShaderTable(args);
}
