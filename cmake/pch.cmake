# Precompiled headers: the standard library's headers, and GoogleTest's for
# the tests, are parsed once per build instead of once per source file (the
# larger part of a source's compile time). A precompiled header serves only
# sources compiled with the same code-generation flags, so there is one per
# kind of target, each built by a target of its own:
#   kv_pch_lib    static libraries (position-independent code)
#   kv_pch_dll    libraries with hidden visibility (the shared library's parts)
#   kv_pch_tests  test binaries (position-dependent, GoogleTest)
# Programs and fuzz targets (other flags, few sources) compile without one.
# A target's own definitions are added on top of the precompiled header; none
# may change what the standard headers declare (_FILE_OFFSET_BITS and the
# like): such a target sets KV_NO_PCH ON.
#
# The compiler cache serves the sources that use a precompiled header in
# another clone too: they name it by a path relative to the build folder, and
# the cache hashes the header's checksum file (<header>.sum: the contents of
# the headers it was made of, and the compiler) in place of the header, whose
# bytes hold the clone's own paths (settings on the launcher in
# CMakeLists.txt). The header records no time stamp.
option(KORVALUNE_PCH "Compile the standard and test framework headers once (precompiled headers)" ON)

set(kv_pch_std <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <optional>
    <set> <string> <string_view> <utility> <vector>)
set(kv_pch_test_headers ${kv_pch_std} <filesystem> <fstream> <sstream> <thread>
    <gtest/gtest.h>)

if(KORVALUNE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kv_pch_stub ${CMAKE_BINARY_DIR}/kv_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${kv_pch_stub} CONTENT "// Generated: the source of a precompiled header's target.\n")
  # Sources name the precompiled header alone (not the header it was made
  # of, by its absolute path), so that the compiler cache hashes one path
  # relative to the build folder.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
  function(kv_pch_target name)
    add_library(${name} OBJECT ${kv_pch_stub})
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)
    # The checksum file, written once the header is made; the sources that
    # use the header wait for it (kv_pch_use).
    set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch)
    add_custom_command(OUTPUT ${pch}.sum
      COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DPCH=${pch}
              -DHEADER=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx
              -P ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
      DEPENDS ${pch} ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
      VERBATIM)
    add_custom_target(${name}_sum DEPENDS ${pch}.sum)
    add_dependencies(${name}_sum ${name})
  endfunction()
  kv_pch_target(kv_pch_lib)
  target_precompile_headers(kv_pch_lib PRIVATE ${kv_pch_std})
  kv_pch_target(kv_pch_dll)
  target_precompile_headers(kv_pch_dll PRIVATE ${kv_pch_std})
  set_target_properties(kv_pch_dll PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(KORVALUNE_TESTS)
    kv_pch_target(kv_pch_tests)
    target_precompile_headers(kv_pch_tests PRIVATE ${kv_pch_test_headers})
    target_link_libraries(kv_pch_tests PRIVATE GTest::gtest Threads::Threads)
    set_target_properties(kv_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  set(KORVALUNE_USE_PCH ON)
else()
  set(KORVALUNE_USE_PCH OFF)
endif()

# kv_pch_use(TARGET DONOR): TARGET's sources include DONOR's precompiled header.
function(kv_pch_use target donor)
  if(KORVALUNE_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
    add_dependencies(${target} ${donor}_sum)
  endif()
endfunction()

# kv_pch_libraries(): every library below the source root whose flags match a
# precompiled header's uses it. Called once all folders are added.
function(kv_pch_libraries)
  if(NOT KORVALUNE_USE_PCH)
    return()
  endif()
  get_property(common_options DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  kv_library_targets(libraries)
  foreach(t ${libraries})
    get_target_property(no_pch ${t} KV_NO_PCH)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
    get_target_property(inlines_hidden ${t} VISIBILITY_INLINES_HIDDEN)
    get_target_property(options ${t} COMPILE_OPTIONS)
    # Options of its own that change code generation (-f...) need a header
    # of their own.
    if(options)
      list(REMOVE_ITEM options ${common_options})
    endif()
    if(no_pch OR NOT pic OR options MATCHES "(^|;)-f")
      continue()
    endif()
    if(NOT visibility)
      kv_pch_use(${t} kv_pch_lib)
    elseif(visibility STREQUAL "hidden" AND inlines_hidden)
      kv_pch_use(${t} kv_pch_dll)
    endif()
  endforeach()
endfunction()
