# Helpers shared by every unit of the build.

# zv_add_units(<root>): add every directory below <root> that has a CMakeLists.txt.
function(zv_add_units root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(name ${f} NAME)
    if(NOT name STREQUAL "CMakeLists.txt")
      continue()
    endif()
    if(f MATCHES "/node_modules/")
      continue()
    endif()
    get_filename_component(dir ${f} DIRECTORY)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# zv_library(<target> SOURCES ... [DEPS public deps...] [PRIVATE_DEPS ...])
# A static library whose headers are included as "platform/base/error.h" and the like.
function(zv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# zv_test(<target> SOURCES ... DEPS ... [LABELS unit|interop|e2e|sql|slow ...] [STANDALONE]
#         [SEPARATE <sources compiled on their own>])
# GoogleTest sources whose test cases become CTest tests carrying the labels.
#
# Linking a test binary against the engine costs far more than compiling a small test
# source, so the sources of all zv_test() calls under one folder of tests/ (platform,
# core, contrib, interop, e2e) with the same labels are linked into one binary,
# build/<preset>/tests/zv_<folder>_<labels>_tests (see zv_link_test_groups). Each
# call compiles its sources as the object library <target>_objects (options and
# definitions of its own go there) and keeps <target> as the name to build and run:
# the target builds the shared binary, and build/<preset>/<folder>/<target> is a
# script that runs it restricted to the test suites of <target>'s sources (any
# --gtest_filter given replaces that). STANDALONE keeps a binary of its own: for tests
# that fork and want no other code in the process, or whose test suite names another
# binary of the folder uses with a different fixture (GoogleTest refuses that).
function(zv_test name)
  cmake_parse_arguments(A "STANDALONE" "" "SOURCES;DEPS;LABELS;SEPARATE" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The sources of one call are compiled together, eight to a unit: most of a test
  # source's compile time goes into the headers it shares with its neighbours. Those
  # left over after the full units join the left-over sources of the folder's other
  # calls linked into the same binary (zv_merge_loose_test_sources). Helpers in
  # anonymous namespaces of these files therefore need distinct names (a file whose
  # helpers use common names keeps them in a namespace named after the file, its
  # using-directives inside it), or the file goes into SEPARATE (compiled on its
  # own). The units include the sources by paths
  # relative to the top of the tree, so that a compiler cache shares them between
  # checkouts.
  set(compiled)
  set(batch)
  set(batch_files)
  set(loose)
  set(unit 0)
  foreach(src IN LISTS A_SOURCES ITEMS "")
    if(NOT src STREQUAL "")
      get_filename_component(abs ${src} ABSOLUTE)
      get_filename_component(base ${src} NAME)
      if(NOT ZV_UNITY_TESTS OR src IN_LIST A_SEPARATE OR base IN_LIST A_SEPARATE OR abs IN_LIST A_SEPARATE
         OR NOT abs MATCHES "\\.cpp$")
        list(APPEND compiled ${abs})
        continue()
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      list(APPEND batch "#include \"${rel}\"")
      list(APPEND batch_files ${abs})
      list(LENGTH batch n)
    endif()
    if(batch AND src STREQUAL "" AND NOT A_STANDALONE AND n LESS 8)
      # The sources left over after the full units wait for those of the other
      # calls of this folder and binary (see zv_merge_loose_test_sources).
      set(loose ${batch_files})
      set(batch)
      set(batch_files)
    endif()
    if(batch AND (src STREQUAL "" OR n EQUAL 8))
      list(LENGTH batch n)
      if(n EQUAL 1)
        list(APPEND compiled ${batch_files})
      else()
        list(JOIN batch "\n" text)
        set(unit_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_${unit}.cpp)
        file(CONFIGURE OUTPUT ${unit_file} CONTENT "// Generated: test sources compiled as one unit.\n${text}\n" @ONLY)
        list(APPEND compiled ${unit_file})
        math(EXPR unit "${unit} + 1")
      endif()
      set(batch)
      set(batch_files)
    endif()
  endforeach()
  if(NOT compiled)
    # Every source waits for a unit shared with other calls: the target keeps a header
    # only, so that it exists for the options given to it.
    set(compiled ${PROJECT_SOURCE_DIR}/tests/support/test_paths.h)
  endif()
  add_library(${name}_objects OBJECT ${compiled})
  set_target_properties(${name}_objects PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR})
  # zv_test_main also brings ZV_SOURCE_DIR and ZV_TEST_DATA_DIR (tests/support/test_paths.h).
  target_link_libraries(${name}_objects PUBLIC ${A_DEPS} GTest::gmock GTest::gtest zv_test_main)

  if(A_STANDALONE)
    set(group ${name}_bin)
  else()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "^tests/" "" rel "${rel}")
    string(REGEX REPLACE "/.*" "" folder "${rel}")
    if(folder STREQUAL "bench")
      set(folder platform)
    elseif(folder STREQUAL "telemetry")
      set(folder core)
    endif()
    list(SORT A_LABELS)
    list(JOIN A_LABELS "_" label_key)
    if(label_key STREQUAL folder)
      set(group zv_${folder}_tests)
    else()
      set(group zv_${folder}_${label_key}_tests)
    endif()
  endif()
  get_property(groups GLOBAL PROPERTY ZV_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY ZV_TEST_GROUPS ${group})
    set_property(GLOBAL PROPERTY ZV_TEST_GROUP_LABELS_${group} "${A_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZV_TEST_GROUP_MEMBERS_${group} ${name}_objects)
  if(loose)
    set_property(GLOBAL PROPERTY ZV_TEST_LOOSE_${name}_objects ${loose})
  endif()

  # The test suites of the sources, for the script that runs this target's tests only.
  set(suites)
  foreach(src IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    file(STRINGS ${src} lines REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^ *[A-Z_]+\\( *([A-Za-z0-9_]+)")
        list(APPEND suites "${CMAKE_MATCH_1}.*" "*/${CMAKE_MATCH_1}.*" "${CMAKE_MATCH_1}/*")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites ":" filter)
  if(NOT filter)
    set(filter "*")
  endif()
  set(group_bin ${PROJECT_BINARY_DIR}/tests/${group})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
       CONTENT "#!/bin/sh\n# The tests of ${name}, linked into ${group}.\nfor a in \"$@\"; do case $a in --gtest_filter=*) exec '${group_bin}' \"$@\";; esac; done\nexec '${group_bin}' '--gtest_filter=${filter}' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_target(${name})
  add_dependencies(${name} ${group})
endfunction()

# zv_merge_loose_test_sources(<members of one test binary>): the sources zv_test() left
# over after its full units of eight (most calls have one to three) are compiled
# together with those of the other calls of the same folder of tests/ (its
# subdirectories included) linked into the same binary, eight to a unit, when the
# calls' objects are compiled alike (the same
# include directories, definitions, options and dependencies on other targets). A
# unit goes to the first call's objects, which also links what the others link, so
# that their sources find their headers; the others keep their link libraries for the
# binary. A call whose link libraries are not all visible here (imported targets of
# its folder) compiles its own.
function(zv_merge_loose_test_sources)
  set(keys)
  foreach(t IN LISTS ARGN)
    get_property(loose GLOBAL PROPERTY ZV_TEST_LOOSE_${t})
    if(NOT loose)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(visible ON)
    foreach(l IN LISTS libs)
      if(l MATCHES "::" AND NOT TARGET ${l})
        set(visible OFF)
      endif()
    endforeach()
    set(key "${t}")
    if(visible)
      set(key)
      foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS MANUALLY_ADDED_DEPENDENCIES)
        get_target_property(v ${t} ${p})
        string(APPEND key "${p}=${v};")
      endforeach()
    endif()
    string(SHA1 key "${key}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
    endif()
    set(set_${key} ${set_${key}} ${t})
  endforeach()
  foreach(key IN LISTS keys)
    list(GET set_${key} 0 owner)
    get_target_property(owner_dir ${owner} BINARY_DIR)
    set(files)
    foreach(t IN LISTS set_${key})
      get_property(loose GLOBAL PROPERTY ZV_TEST_LOOSE_${t})
      list(APPEND files ${loose})
      if(NOT t STREQUAL owner)
        get_target_property(libs ${t} LINK_LIBRARIES)
        target_link_libraries(${owner} PUBLIC ${libs})
      endif()
    endforeach()
    set(unit 0)
    while(files)
      list(LENGTH files n)
      if(n GREATER 8)
        list(SUBLIST files 0 8 chunk)
        list(SUBLIST files 8 -1 files)
        set(n 8)
      else()
        set(chunk ${files})
        set(files)
      endif()
      if(n EQUAL 1)
        target_sources(${owner} PRIVATE ${chunk})
      else()
        set(text)
        foreach(f IN LISTS chunk)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
          string(APPEND text "#include \"${rel}\"\n")
        endforeach()
        set(unit_file ${owner_dir}/${owner}_shared_unit_${unit}.cpp)
        file(CONFIGURE OUTPUT ${unit_file} CONTENT "// Generated: test sources compiled as one unit.\n${text}" @ONLY)
        target_sources(${owner} PRIVATE ${unit_file})
        math(EXPR unit "${unit} + 1")
      endif()
    endwhile()
  endforeach()
endfunction()

# Creates the test binaries collected by zv_test(); called once after every unit.
function(zv_link_test_groups)
  get_property(groups GLOBAL PROPERTY ZV_TEST_GROUPS)
  foreach(group IN LISTS groups)
    get_property(members GLOBAL PROPERTY ZV_TEST_GROUP_MEMBERS_${group})
    zv_merge_loose_test_sources(${members})
    get_property(labels GLOBAL PROPERTY ZV_TEST_GROUP_LABELS_${group})
    add_executable(${group} ${PROJECT_SOURCE_DIR}/tests/support/empty.cpp)
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    target_link_libraries(${group} PRIVATE ${members} GTest::gmock GTest::gtest zv_test_main)
    # A hung test fails after ten minutes instead of holding the whole run; the slow
    # ones (outside CI) get two hours.
    set(timeout 600)
    if("slow" IN_LIST labels)
      set(timeout 7200)
    endif()
    gtest_discover_tests(${group}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  endforeach()
endfunction()

# zv_fuzz_target(<target> SOURCE <file> DEPS ... [WHOLE_SERVER])
# A libFuzzer target, built by the `fuzz` preset (clang with ZV_FUZZ=ON, where
# the libraries are instrumented through CMAKE_CXX_FLAGS). scripts/fuzz.sh runs them.
# WHOLE_SERVER marks a target that links the whole server: it is left out of the short
# run of the test command (its instrumented build alone is long) and run by
# `scripts/fuzz.sh <seconds> --all`.
# Every other build compiles the target's source with a plain main
# (tests/support/fuzz_replay_main.cpp) and the test FuzzReplay.<target> (label unit)
# runs it over the inputs kept in tests/fuzz_corpus/<target>/, the findings of earlier
# runs among them: the harness keeps compiling and a mended finding stays mended.
function(zv_fuzz_target name)
  cmake_parse_arguments(A "WHOLE_SERVER" "SOURCE" "DEPS" ${ARGN})
  if(NOT (ZV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    if(NOT TARGET zv_fuzz_replay_main)
      # The main is the same for every target: compiled once.
      add_library(zv_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    endif()
    add_executable(${name} ${A_SOURCE})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE zv_fuzz_replay_main ${A_DEPS})
    set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz_corpus/${name})
    if(IS_DIRECTORY ${corpus})
      add_test(NAME FuzzReplay.${name} COMMAND ${name} ${corpus})
    else()
      add_test(NAME FuzzReplay.${name} COMMAND ${name})
    endif()
    set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS unit TIMEOUT 600)
    return()
  endif()
  add_executable(${name} ${A_SOURCE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_WHOLE_SERVER)
    set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_TARGETS_WHOLE_SERVER ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_TARGETS ${name})
  endif()
endfunction()

# zv_bench_smoke(<benchmark target> [ARGS ...] [ENVIRONMENT ...])
# A short run of a benchmark at a tiny size, as a CTest test labelled `bench`: it must
# finish, and the benchmark exits non-zero when its answers differ from its peer's.
# Each run gets an empty working directory of its own.
function(zv_bench_smoke target)
  cmake_parse_arguments(A "" "" "ARGS;ENVIRONMENT" ${ARGN})
  if(NOT ZV_BUILD_TESTS OR NOT TARGET ${target})
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/smoke_${target})
  add_test(NAME bench_smoke.${target} COMMAND sh -c "rm -rf '${dir}' && mkdir -p '${dir}' && cd '${dir}' && exec \"$0\" \"$@\"" $<TARGET_FILE:${target}> ${A_ARGS})
  set_tests_properties(bench_smoke.${target} PROPERTIES LABELS bench TIMEOUT 300 ENVIRONMENT "${A_ENVIRONMENT}")
endfunction()

# zv_finish_test_targets(): with ZV_PCH, the libraries that hold test code (the test
# objects of zv_test() and the test helpers linking GoogleTest or zv_test_main) are
# compiled against one precompiled header, built once, of the standard library, fmt
# and GoogleTest headers most test sources include: parsing those is a large share of
# a test source's compile time. The headers are named in angle brackets only, so that
# the generated header is the same in every checkout and a compiler cache shares the
# precompiled result, and so every test source compiled against it, between
# checkouts; the ccache launcher is given the sloppiness ccache needs for that.
# g++ 12 does not keep the diagnostic pragmas of a precompiled header, among them
# libstdc++'s own suppression of -Warray-bounds, -Wstringop-overflow and
# -Wstringop-overread around its inlined string copies, which then warn falsely; test
# sources compiled against the header go without those three (the libraries keep them,
# and the sanitizer build checks the tests' bounds at run time).
set(ZV_PCH_TEST_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstdint>
  <cstring> <deque> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex>
  <optional> <random> <set> <shared_mutex> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <fmt/format.h> <gmock/gmock.h> <gtest/gtest.h>
  # The header the build gives every test source (see tests/support/CMakeLists.txt):
  # nothing may come before a precompiled header.
  <support/test_paths.h>)

function(zv_finish_test_targets)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(tests)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND (libs MATCHES "GTest::|zv_test_main" OR t STREQUAL "zv_test_main"))
        list(APPEND tests ${t})
      endif()
    endforeach()
  endwhile()

  # ZV_TEST_CXX_FLAGS (the dev and ci presets: -O1) go after the build type's flags of
  # the test code only, so its last -O wins; the libraries, the server and the fuzz
  # replay builds keep the build type's.
  separate_arguments(test_flags UNIX_COMMAND "${ZV_TEST_CXX_FLAGS}")
  if(test_flags)
    foreach(t IN LISTS tests)
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${test_flags}>)
    endforeach()
  endif()
  if(NOT ZV_PCH)
    return()
  endif()

  set(options)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(options -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  add_library(zv_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_empty.cpp)
  target_include_directories(zv_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_pch_test PRIVATE fmt::fmt GTest::gmock GTest::gtest)
  target_compile_options(zv_pch_test PRIVATE ${options})
  if(test_flags)
    # A precompiled header is used only with the options it was compiled with.
    target_compile_options(zv_pch_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${test_flags}>)
  endif()
  target_precompile_headers(zv_pch_test PRIVATE ${ZV_PCH_TEST_HEADERS})
  foreach(t IN LISTS tests)
    # fmt's definitions (FMT_SHARED) must be those the header was compiled with.
    target_link_libraries(${t} PRIVATE fmt::fmt)
    target_compile_options(${t} PRIVATE ${options})
    target_precompile_headers(${t} REUSE_FROM zv_pch_test)
    set_target_properties(${t} PROPERTIES ZV_TEST_PCH ON)
  endforeach()
endfunction()
