# Presentation, scan-out, frame capture, overlay and start-up glue, added to norvi_engine.
set(_present_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(_present_shader_out ${CMAKE_CURRENT_BINARY_DIR}/generated/shaders)
set(_present_shader_headers)
foreach(_src scanout.frag overlay.vert overlay.frag)
  string(REPLACE "." "_" _var ${_src})
  set(_hdr ${_present_shader_out}/${_var}.h)
  add_custom_command(OUTPUT ${_hdr}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.2 --vn ${_var} -o ${_hdr} ${_present_dir}/gpu/shaders/${_src}
    DEPENDS ${_present_dir}/gpu/shaders/${_src} ${_present_dir}/gpu/shaders/tables.glsl
    COMMENT "Compiling built-in shader ${_src}"
    VERBATIM)
  list(APPEND _present_shader_headers ${_hdr})
endforeach()

target_sources(norvi_engine PRIVATE
  gpu/backend/present_keys.cpp
  gpu/backend/scanout.cpp
  gpu/backend/frame_capture.cpp
  gpu/backend/present.cpp
  gpu/overlay/overlay_drawer.cpp
  gpu/overlay/overlay_layer.cpp
  gpu/renderer_startup.cpp
  gpu/stats/stats_report.cpp
  gpu/stats/frame_stats.cpp
  ${_present_shader_headers})

target_sources(norvi_engine PRIVATE gpu/backend/video_present.cpp)
