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

# zv_test(<target> SOURCES ... DEPS ... [LABELS unit|interop|e2e|slow ...])
# A GoogleTest binary; every test case becomes one CTest test carrying the labels.
function(zv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest zv_test_main)
  target_compile_definitions(${name} PRIVATE
    ZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  # A hung test fails after ten minutes instead of holding the whole run; the slow
  # ones (outside CI) get two hours.
  set(timeout 600)
  if("slow" IN_LIST A_LABELS)
    set(timeout 7200)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${timeout})
endfunction()

# zv_fuzz_target(<target> SOURCE <file> DEPS ... [WHOLE_SERVER])
# A libFuzzer target, built only by the `fuzz` preset (clang with ZV_FUZZ=ON, where
# the libraries are instrumented through CMAKE_CXX_FLAGS). scripts/fuzz.sh runs them.
# WHOLE_SERVER marks a target that links the whole server: it is left out of the short
# run of the test command (its instrumented build alone is long) and run by
# `scripts/fuzz.sh <seconds> --all`.
function(zv_fuzz_target name)
  cmake_parse_arguments(A "WHOLE_SERVER" "SOURCE" "DEPS" ${ARGN})
  if(NOT (ZV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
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
