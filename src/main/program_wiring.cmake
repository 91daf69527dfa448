# What the program links beyond the application objects: the kit's entry,
# the input script, the default module (as objects, so the application's
# strong replacements win over its weak generated functions), the least
# forms of the tools not in this build, and its game data.
function(morvex_wire_program)
  if(NOT TARGET morvex_recomp)
    return()
  endif()
  target_link_libraries(morvex_recomp PRIVATE rex_entry morvex_dev morvex_title_default)
  # The renderer; the modules find its two entry exports by name, so they
  # are kept in the link and in the dynamic symbol table.
  target_link_libraries(morvex_recomp PRIVATE norvi_engine)
  target_link_options(morvex_recomp PRIVATE -Wl,--undefined=MorvexNorviEntries
    -Wl,--undefined=MorvexNorviCallWithFree -Wl,--export-dynamic)
  # The title's Direct3D hooks: the dispatchers as objects, so they win over
  # the default module's weak functions; every hook entry is exported, so
  # the whole hook library goes in, not only the members something calls.
  target_sources(morvex_recomp PRIVATE $<TARGET_OBJECTS:norvi_d3d_dispatch>)
  target_link_libraries(morvex_recomp PRIVATE norvi_d3d_kit norvi_d3d_renderer)
  target_link_options(morvex_recomp PRIVATE "LINKER:--whole-archive" $<TARGET_FILE:norvi_d3d> "LINKER:--no-whole-archive")
  set_property(TARGET morvex_recomp APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:norvi_d3d>)
  # The title's shaders compiled in, where the build makes their table: as
  # objects, so its rows win over the weak empty table.
  if(TARGET morvex_title_shader_cache)
    target_sources(morvex_recomp PRIVATE $<TARGET_OBJECTS:morvex_title_shader_cache>)
  endif()
  if(TARGET norvi_translate_tool)
    target_link_libraries(morvex_recomp PRIVATE norvi_translate_tool)
  else()
    target_sources(morvex_recomp PRIVATE ${CMAKE_SOURCE_DIR}/src/main/least/translate_least.cpp)
  endif()
  target_sources(morvex_recomp PRIVATE
    ${CMAKE_SOURCE_DIR}/src/main/program/title_screen_hook.cpp
    ${CMAKE_SOURCE_DIR}/src/main/program/shader_dump_source.cpp)
  target_link_libraries(morvex_recomp PRIVATE norvi_shader_dump)
  add_dependencies(morvex_recomp morvex_title_assets)
  # Only the names the modules and the runtime look up leave the program.
  set(_map ${CMAKE_SOURCE_DIR}/src/main/program_exports.map)
  target_link_options(morvex_recomp PRIVATE -Wl,--version-script=${_map})
  set_property(TARGET morvex_recomp APPEND PROPERTY LINK_DEPENDS ${_map})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL morvex_wire_program)
