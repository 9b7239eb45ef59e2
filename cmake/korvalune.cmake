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
# Files that declare the same local names as another file of their target
# (a row type, a helper, a using-directive) compile alone, and so do all
# files of the test binaries listed after them, whose files each declare them.
# A file compiled with flags of its own (common/digest/md5.cpp, optimised in
# every build) compiles alone as well, since a group takes its target's flags.
set(kv_unity_alone
    common/digest/md5.cpp
    common/registry/winreg_key.cpp
    demon/automation/ini_file_object.cpp
    demon/main/incompatible_software.cpp
    demon/menus/win_settings_menu.cpp
    dll/skin/skin_window_place.cpp
    dll/web/network_entries.cpp
    dll/web/tracert.cpp
    driver/analyze/tests/daily_stats_test.cpp
    driver/analyze/ts_analyze.cpp
    driver/classify/l7/l7_dns.cpp
    driver/classify/l7/l7_udp_steps.cpp
    driver/classify/l7/rtp.cpp
    driver/classify/lists/tests/iplist_registry_test.cpp
    driver/classify/lists/tests/prog_table_test.cpp
    driver/classify/rules/filter_args_list.cpp
    driver/classify/rules/tests/rule_address_test.cpp
    driver/common/tests/bin_allocator_test.cpp
    driver/common/tests/serializer_test.cpp
    driver/measure/pinger_senders.cpp
    driver/measure/pinger_vars.cpp
    driver/ndis/adapter_info_text.cpp
    driver/ndis/filter_attach.cpp
    driver/ndis/filter_datapath.cpp
    driver/port/tests/protocol_statistics_test.cpp
    driver/port/tests/wanarp_test.cpp
    driver/shaping/tcp_tracker.cpp
    driver/shaping/tests/net_talker_test.cpp
    driver/shaping/tests/scheduler_layer_test.cpp
    driver/shaping/ts_schedule.cpp
    driver/shaping/ts_wlimit.cpp
    installer/actionlog/rollback.cpp
    installer/actionlog/write_checks.cpp
    installer/threads/install_steps.cpp
    installer/threads/uninstall_thread.cpp
    installer/threads/update_uninstall.cpp
    installer/wizard/hang_up_page.cpp
    installer/wizard/install_wizard.cpp
    installer/wizard/progress_page.cpp
    installer/wizard/virtual_wifi_pages.cpp
    platform/com/type_library.cpp
    platform/gui/bmp_decode.cpp
    platform/gui/combo_list.cpp
    platform/gui/dialog.cpp
    platform/gui/menu.cpp
    platform/gui/message_box.cpp
    platform/gui/modal_dialog.cpp
    platform/gui/prop_sheet.cpp
    platform/gui/region.cpp
    platform/http/client/winhttp_proxy.cpp
    platform/http/client/winhttp_request.cpp
    platform/machine/root.cpp
    platform/net/if_tables.cpp
    platform/nt/io.cpp
    platform/win32/crypt/cert_store.cpp
    platform/win32/file/pipe.cpp
    platform/win32/mailslot/mailslot.cpp
    platform/win32/path/current_dir.cpp
    platform/win32/path/path_names.cpp
    platform/win32/process/process.cpp
    platform/win32/security/accounts.cpp
    platform/win32/service/service_control.cpp
    platform/win32/sysinfo/toolhelp_modules.cpp)
set(kv_tests_file_by_file driver_l7_tests)
function(kv_unity_sources name var)
  kv_unity_groups(${name} ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR} ${var} "test group")
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# kv_unity_groups(NAME SOURCE_DIR BINARY_DIR VAR WHAT): the grouping itself, for
# a target whose sources are relative to SOURCE_DIR; the groups are written
# below BINARY_DIR.
function(kv_unity_groups name source_dir binary_dir var what)
  set(out)
  set(group)
  set(index 0)
  set(sources ${${var}})
  list(LENGTH sources count)
  set(position 0)
  foreach(src ${sources})
    math(EXPR position "${position} + 1")
    set(rel)
    if(src MATCHES "\\.cpp$" AND NOT src MATCHES "^\\$<")
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${source_dir})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      string(FIND "${abs}/" "${PROJECT_BINARY_DIR}/" in_build)
      if(rel MATCHES "^\\.\\." OR in_build EQUAL 0)
        set(rel)   # generated in the build folder: compiled alone
      endif()
    endif()
    if(rel AND NOT rel IN_LIST kv_unity_alone)
      string(APPEND group "#include \"${rel}\"\n")
      list(APPEND members ${abs})
      list(LENGTH members size)
    elseif(src MATCHES "^\\$<" OR IS_ABSOLUTE "${src}")
      list(APPEND out ${src})
    else()
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${source_dir})
      list(APPEND out ${abs})
    endif()
    if(members AND (size EQUAL 8 OR position EQUAL count))
      set(unity ${binary_dir}/${name}_unity/group_${index}.cpp)
      file(CONFIGURE OUTPUT ${unity} CONTENT "// Generated: one ${what} of ${name}.\n${group}" @ONLY)
      list(APPEND out ${unity})
      set(group)
      set(members)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# kv_library_targets(VAR): every library target below the source root (the
# precompiled headers' own aside), once all folders are added.
function(kv_library_targets var)
  set(found)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$" AND NOT t MATCHES "^kv_pch_")
        list(APPEND found ${t})
      endif()
    endforeach()
  endwhile()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# kv_unity_libraries(): with KORVALUNE_UNITY (the test build), the libraries'
# sources are grouped the same way: most of a source's cost is the headers it
# shares with its neighbours. Called once all folders are added.
function(kv_unity_libraries)
  if(NOT KORVALUNE_UNITY)
    return()
  endif()
  kv_library_targets(libraries)
  foreach(t ${libraries})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(binary_dir ${t} BINARY_DIR)
    kv_unity_groups(${t} ${source_dir} ${binary_dir} sources "source group")
    set_property(TARGET ${t} PROPERTY SOURCES ${sources})
  endforeach()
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
