# Build helpers shared by every folder.
#
# The common library is one source tree compiled twice: the kernel build
# (KORVALUNE_KERNEL=1, over platform/nt) that the driver links and the user
# build (KORVALUNE_KERNEL=0) that the programs link. cl_add_area declares one
# area of it and yields two static libraries, cl_<area>_k and cl_<area>_u.

# kv_subdirectories(): add every direct subfolder that has a CMakeLists.txt,
# in name order, so that folders can be added without touching their parent.
function(kv_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# cl_add_area(NAME SOURCES files... [DEPS areas...] [KERNEL_LIBS libs...] [USER_LIBS libs...])
function(cl_add_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;KERNEL_LIBS;USER_LIBS" ${ARGN})
  foreach(build k u)
    set(t cl_${name}_${build})
    add_library(${t} STATIC ${A_SOURCES})
    if(build STREQUAL "k")
      target_compile_definitions(${t} PUBLIC KORVALUNE_KERNEL=1)
      target_link_libraries(${t} PUBLIC ${A_KERNEL_LIBS})
    else()
      target_compile_definitions(${t} PUBLIC KORVALUNE_KERNEL=0)
      target_link_libraries(${t} PUBLIC ${A_USER_LIBS})
    endif()
    foreach(dep ${A_DEPS})
      target_link_libraries(${t} PUBLIC cl_${dep}_${build})
    endforeach()
    target_link_libraries(${t} PUBLIC Threads::Threads)
  endforeach()
endfunction()

# kv_unity_sources(NAME VAR): replaces the .cpp files in the list VAR by
# files that include them a few at a time: the test framework's headers and
# templates, most of a test file's cost, are then compiled once per group
# instead of once per file. The groups include their files by paths relative
# to the source root, so that the compiler cache hits in another clone too.
# Test binaries whose files declare the same local names (a row type, a
# helper) and therefore compile file by file.
set(kv_tests_file_by_file driver_l7_tests driver_analyze_tests driver_classify_lists_tests
    driver_classify_rules_tests driver_common_tests driver_control_tests driver_ndis_tests
    driver_port_tests driver_shaping_tests)
function(kv_unity_sources name var)
  set(out)
  set(group)
  set(index 0)
  set(sources ${${var}})
  list(LENGTH sources count)
  set(position 0)
  foreach(src ${sources})
    math(EXPR position "${position} + 1")
    if(src MATCHES "\\.cpp$")
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      string(APPEND group "#include \"${rel}\"\n")
      list(APPEND members ${abs})
      list(LENGTH members size)
    else()
      list(APPEND out ${src})
    endif()
    if(members AND (size EQUAL 8 OR position EQUAL count))
      set(unity ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/group_${index}.cpp)
      file(CONFIGURE OUTPUT ${unity} CONTENT "// Generated: one test group of ${name}.\n${group}" @ONLY)
      list(APPEND out ${unity})
      set(group)
      set(members)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# kv_add_tests(NAME [PREFIX p] SOURCES files... LIBS libs...): one GoogleTest
# binary, each of its suites registered with CTest as one test (names led by
# PREFIX), found when CTest starts (cmake/gtest_suites.cmake). Test binaries
# are linked as position-dependent executables: their start is then not spent
# relocating the large sanitized image.
function(kv_add_tests name)
  if(NOT KORVALUNE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PREFIX" "SOURCES;LIBS" ${ARGN})
  if(KORVALUNE_UNITY_TESTS AND NOT name IN_LIST kv_tests_file_by_file)
    kv_unity_sources(${name} A_SOURCES)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${name} PRIVATE -no-pie)
  kv_pch_use(${name} kv_pch_tests)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
       "include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake\")\nkv_register_suites(\"$<TARGET_FILE:${name}>\" \"${A_PREFIX}\" 600 \"${CMAKE_CURRENT_BINARY_DIR}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kv_add_x11_tests(NAME SOURCES files... LIBS libs...): a test program whose
# suites show windows on an Xvfb of their own, driven through XTest; built
# only where libxcb with XTest is found. Each suite needs a process of its
# own, since the display is chosen when the process first uses a window.
function(kv_add_x11_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(PkgConfig)
  if(NOT PkgConfig_FOUND)
    return()
  endif()
  if(NOT TARGET PkgConfig::KV_XCB_TEST)
    pkg_check_modules(KV_XCB_TEST IMPORTED_TARGET xcb xcb-xtest)
  endif()
  if(TARGET PkgConfig::KV_XCB_TEST)
    kv_add_tests(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} PkgConfig::KV_XCB_TEST)
  endif()
endfunction()

# cl_add_area_tests(NAME SOURCES files... AREAS areas... LIBS libs): the same
# test sources built against the kernel build and against the user build; the
# cases are named "k:..." and "u:...".
function(cl_add_area_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;AREAS;LIBS" ${ARGN})
  foreach(build k u)
    set(libs ${A_LIBS})
    foreach(area ${A_AREAS})
      list(APPEND libs cl_${area}_${build})
    endforeach()
    kv_add_tests(${name}_${build} PREFIX "${build}:" SOURCES ${A_SOURCES} LIBS ${libs})
  endforeach()
endfunction()

# kv_add_bench(NAME SOURCES files... LIBS libs...): a benchmark binary
# bench_<name>, run by scripts/bench.
function(kv_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kv_add_fuzz(NAME SOURCES files... LIBS libs...): a libFuzzer target
# fuzz_<name>, built only in the fuzz configuration (clang, KORVALUNE_FUZZ=ON)
# that scripts/test makes when clang is present; scripts/test runs each one
# for a bounded time. Its source defines LLVMFuzzerTestOneInput. Seed inputs
# kept in fuzz/seeds/<name>/ beside it are linked as seeds/fuzz_<name> in the
# build folder, where scripts/test hands them to the run.
if(KORVALUNE_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
function(kv_add_fuzz name)
  if(NOT KORVALUNE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  add_dependencies(fuzz_targets fuzz_${name})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
  if(IS_DIRECTORY ${seeds})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/seeds)
    file(CREATE_LINK ${seeds} ${CMAKE_BINARY_DIR}/seeds/fuzz_${name} SYMBOLIC)
  endif()
endfunction()

# kv_path_defines(TARGET NAME=KIND[:ARG]...): defines NAME in TARGET's sources
# as the path of one of the build's files, worked out when the program runs
# (cmake/build_paths.h), so that no absolute path reaches the compile line
# and the compiler cache serves another clone. KIND is file:<target> (that
# target's file), source:<path below the source root>, build_dir or
# source_dir.
file(WRITE ${CMAKE_BINARY_DIR}/source_dir.txt "${PROJECT_SOURCE_DIR}\n")
function(kv_path_defines target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/build_paths.h)
  foreach(define IN LISTS ARGN)
    if(NOT define MATCHES "^([A-Za-z0-9_]+)=([a-z_]+):?(.*)$")
      message(FATAL_ERROR "kv_path_defines: cannot read '${define}'")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(kind ${CMAKE_MATCH_2})
    set(arg ${CMAKE_MATCH_3})
    if(kind STREQUAL "file")
      set(value "kv_build::in_build(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${arg}>,${CMAKE_BINARY_DIR}>\")")
    elseif(kind STREQUAL "source")
      set(value "kv_build::in_source(\"${arg}\")")
    elseif(kind STREQUAL "build_dir")
      set(value "kv_build::in_build(\"\")")
    elseif(kind STREQUAL "source_dir")
      set(value "kv_build::in_source(\"\")")
    else()
      message(FATAL_ERROR "kv_path_defines: unknown kind '${kind}'")
    endif()
    target_compile_definitions(${target} PRIVATE "${name}=${value}")
  endforeach()
endfunction()

# kv_version_note(TARGET): the product version note (driver/control/
# version_text.h) in the target's image, which get_file_product_version
# reads as the file's version resource.
function(kv_version_note target)
  set(note ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/platform/win32/version/version_note.cpp.in ${note} @ONLY)
  target_sources(${target} PRIVATE ${note})
endfunction()
