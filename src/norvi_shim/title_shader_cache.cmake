# The test title's shader table: made at build time from the title's game
# data (the shader dump over its image files, then the shader cache builder
# over the dump) into build/generated_shaders/shader_cache_translated.cpp,
# and compiled as the OBJECT library morvex_title_shader_cache. The program
# links it as objects, so that its rows win over any weak empty defaults of
# the table (an archive member would never be pulled in for them).
#
# The game data target comes from generated/, which is added after src/:
# the rule is made once the whole tree is read.
function(morvex_define_title_shader_cache)
  if(NOT TARGET morvex_title_assets OR NOT TARGET norvi_title_shader_table_tool OR NOT TARGET dxcompiler)
    return()
  endif()
  set(_out ${CMAKE_BINARY_DIR}/generated_shaders)
  set(_table ${_out}/shader_cache_translated.cpp)
  add_custom_command(
    OUTPUT ${_table}
    BYPRODUCTS ${_out}/vulkan_spirv.bin
    # A fresh dump: the builder would translate a stale container file too.
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_out}/dump
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND norvi_title_shader_table_tool ${MORVEX_TITLE_ASSETS} ${_out}/dump ${_table}
      ${PELLACOR_COMMON_HEADER_SOURCE} $<TARGET_FILE:dxcompiler> ${_out}/vulkan_spirv.bin
    DEPENDS norvi_title_shader_table_tool dxcompiler morvex_title_assets ${MORVEX_TITLE_ASSETS}/default.xex
      ${PELLACOR_COMMON_HEADER_SOURCE}
    COMMENT "Making the test title's shader table")
  add_custom_target(morvex_title_shader_table DEPENDS ${_table})
  add_library(morvex_title_shader_cache OBJECT ${_table})
  # shader_cache.h only: the table is data, it links nothing.
  target_include_directories(morvex_title_shader_cache PRIVATE ${CMAKE_SOURCE_DIR}/src/shader_package)
  add_dependencies(morvex_title_shader_cache morvex_title_shader_table)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL morvex_define_title_shader_cache)
