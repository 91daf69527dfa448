find_package(GTest REQUIRED)
include(GoogleTest)

# A sanitizer configuration (MORVEX_SANITIZE=thread or undefined) builds only
# the tests that ask for that sanitizer, with everything they link.
add_custom_target(sanitize_all)

# Makes the test binary NAME. In a sanitizer configuration a test that did
# not ask for that sanitizer is still a target (so the caller's target_*
# lines apply) but is never built, and _skip is TRUE for the caller.
macro(morvex_test_binary name sources libs sanitizers)
  set(_skip FALSE)
  if(MORVEX_SANITIZE)
    list(FIND ${sanitizers} "${MORVEX_SANITIZE}" _idx)
    if(_idx EQUAL -1)
      set(_skip TRUE)
    endif()
  endif()
  if(_skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${${sources}})
  else()
    add_executable(${name} ${${sources}})
    if(MORVEX_SANITIZE)
      add_dependencies(sanitize_all ${name})
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${${libs}} GTest::gtest GTest::gtest_main GTest::gmock)
endmacro()

# morvex_add_test(NAME name SOURCES ... LIBS ... [SANITIZE thread undefined]):
# one GoogleTest binary, its cases registered with ctest one by one so
# `ctest -j` spreads them. SANITIZE lists the sanitizer builds it also runs in.
function(morvex_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS;LABELS;SANITIZE" ${ARGN})
  morvex_test_binary(${T_NAME} T_SOURCES T_LIBS T_SANITIZE)
  if(_skip)
    return()
  endif()
  # An empty LABELS value would swallow the next property name, so the
  # properties are listed only when they have values.
  set(_props RUN_SERIAL ${T_SERIAL})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

# morvex_add_fuzzer(NAME name SOURCES ... LIBS ... [SECONDS n]): a libFuzzer
# target, built only in the clang fuzz configuration (MORVEX_FUZZ=ON). Its
# ctest case runs it for a bounded time over its corpus folder
# (build/fuzz_corpus/<name>, where it keeps what it finds) and its seeds
# (build/fuzz_seeds/<name>, made by a morvex_add_fuzz_seeds tool), and fails
# on any crash, leak or sanitizer report.
add_custom_target(fuzz_all)
function(morvex_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT MORVEX_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_all ${F_NAME})
  set(_corpus ${CMAKE_BINARY_DIR}/fuzz_corpus/${F_NAME})
  set(_seeds ${CMAKE_BINARY_DIR}/fuzz_seeds/${F_NAME})
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      $<TARGET_FILE:${F_NAME}> -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${_corpus} ${_seeds}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz)
  file(MAKE_DIRECTORY ${_corpus} ${_seeds})
endfunction()

# morvex_add_fuzz_seeds(NAME tool SOURCES ... LIBS ... [ARGS ...] [DEPENDS ...]):
# a plain program that fuzz_all runs as `tool build/fuzz_seeds ARGS...`; it
# writes real inputs, made by the build, into the seed folder of each fuzz
# target it serves. DEPENDS names the targets that make what it reads.
function(morvex_add_fuzz_seeds)
  cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS;ARGS;DEPENDS" ${ARGN})
  if(NOT MORVEX_FUZZ)
    return()
  endif()
  add_executable(${S_NAME} ${S_SOURCES})
  target_link_libraries(${S_NAME} PRIVATE ${S_LIBS})
  set(_stamp ${CMAKE_BINARY_DIR}/fuzz_seeds/${S_NAME}.stamp)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND $<TARGET_FILE:${S_NAME}> ${CMAKE_BINARY_DIR}/fuzz_seeds ${S_ARGS}
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${S_NAME} ${S_DEPENDS}
    COMMENT "Making the fuzz seeds of ${S_NAME}")
  add_custom_target(${S_NAME}_run DEPENDS ${_stamp})
  add_dependencies(fuzz_all ${S_NAME}_run)
endfunction()

# GPU and window tests run once per software Vulkan driver. The test script
# starts Xvfb and exports DISPLAY; the driver is picked by its manifest.
set(MORVEX_ICD_LAVAPIPE /usr/share/vulkan/icd.d/lvp_icd.x86_64.json CACHE FILEPATH "lavapipe manifest")
set(MORVEX_ICD_SWIFTSHADER /usr/lib/chromium/vk_swiftshader_icd.json CACHE FILEPATH "SwiftShader manifest")

# morvex_add_gpu_test(NAME name SOURCES ... LIBS ... [SERIAL]): like
# morvex_add_test, each case registered twice, as NAME.Case.lavapipe and
# NAME.Case.swiftshader. SERIAL runs its cases alone: tests that drive a
# window with synthetic key presses drop keys when the machine is loaded.
function(morvex_add_gpu_test)
  cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS;SANITIZE" ${ARGN})
  morvex_test_binary(${T_NAME} T_SOURCES T_LIBS T_SANITIZE)
  if(_skip)
    return()
  endif()
  foreach(_drv lavapipe swiftshader)
    if(_drv STREQUAL "lavapipe")
      set(_icd ${MORVEX_ICD_LAVAPIPE})
    else()
      set(_icd ${MORVEX_ICD_SWIFTSHADER})
    endif()
    # Values holding a list (two labels, three variables) do not survive
    # gtest_discover_tests' PROPERTIES, so they are set by a script ctest
    # reads after the discovered tests.
    set(_list ${T_NAME}_${_drv}_TESTS)
    gtest_discover_tests(${T_NAME}
      TEST_SUFFIX .${_drv}
      TEST_LIST ${_list}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
      DISCOVERY_TIMEOUT 60)
    if(T_SERIAL)
      set(_serial TRUE)
    else()
      set(_serial FALSE)
    endif()
    set(_props ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_${_drv}_properties.cmake)
    file(WRITE ${_props}
      "if(${_list})\n"
      "  set_tests_properties(\${${_list}} PROPERTIES LABELS \"gpu;${_drv}\" RUN_SERIAL ${_serial}\n"
      "    ENVIRONMENT \"VK_ICD_FILENAMES=${_icd};VK_DRIVER_FILES=${_icd};MORVEX_TEST_DRIVER=${_drv}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_props})
  endforeach()
endfunction()
