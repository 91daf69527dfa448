# Link dependencies of the runtime stand-in's window, input, dialog layer
# and GPU path, and the program entry object.
pkg_check_modules(REX_SDL2 REQUIRED IMPORTED_TARGET sdl2)
find_package(Vulkan REQUIRED)
find_program(REX_GLSLANG glslangValidator REQUIRED)

# Debian ships Dear ImGui as a static archive. Its core objects go into
# librexruntime so the program, the modules and the runtime share one
# ImGui (one context) through the shared library.
set(_imgui_archive /usr/lib/x86_64-linux-gnu/libimgui.a)
set(_imgui_dir ${CMAKE_CURRENT_BINARY_DIR}/imgui_objects)
set(_imgui_members imgui.o imgui_draw.o imgui_widgets.o imgui_tables.o imgui_demo.o imgui_stdlib.o imgui_impl_sdl.o)
set(_imgui_objects)
foreach(_m ${_imgui_members})
  list(APPEND _imgui_objects ${_imgui_dir}/${_m})
endforeach()
add_custom_command(
  OUTPUT ${_imgui_objects}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_imgui_dir}
  COMMAND ${CMAKE_COMMAND} -E chdir ${_imgui_dir} ${CMAKE_AR} x ${_imgui_archive} ${_imgui_members}
  DEPENDS ${_imgui_archive}
  COMMENT "Taking the Dear ImGui objects out of ${_imgui_archive}")
set_source_files_properties(${_imgui_objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
target_sources(rexruntime PRIVATE ${_imgui_objects})
target_include_directories(rexruntime PUBLIC /usr/include/imgui)

# The presenter's shaders, compiled to SPIR-V arrays at build time.
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
foreach(_s vs fs)
  if(_s STREQUAL "vs")
    set(_src ${CMAKE_CURRENT_SOURCE_DIR}/shaders/presenter.vert)
  else()
    set(_src ${CMAKE_CURRENT_SOURCE_DIR}/shaders/presenter.frag)
  endif()
  add_custom_command(
    OUTPUT ${_gen}/rex_presenter_${_s}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
    COMMAND ${REX_GLSLANG} -V --quiet --vn rex_presenter_${_s} ${_src} -o ${_gen}/rex_presenter_${_s}.h
    DEPENDS ${_src}
    COMMENT "Compiling the presenter shader ${_s}")
  target_sources(rexruntime PRIVATE ${_gen}/rex_presenter_${_s}.h)
endforeach()
target_include_directories(rexruntime PRIVATE ${_gen})

pkg_check_modules(REX_STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(rexruntime PUBLIC PkgConfig::REX_SDL2 Vulkan::Vulkan PRIVATE PkgConfig::REX_STB)

# The kit's program entry, linked into the program as an object.
add_library(rex_entry OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/entry/windowed_app_main.cpp)
target_link_libraries(rex_entry PUBLIC rexruntime)
