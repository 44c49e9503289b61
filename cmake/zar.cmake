# One static library per package: every .cpp under src/<name>/ goes into zar_<name>.
# The standard library and fmt come precompiled once and are reused by every target.
# fmt (compiled once, in src/base/fmt.cpp), toml++ and RE2 are linked in, and the
# executable carries its own copy of the C++ runtime: starting a process then binds no
# C++ symbol across libraries (the dynamic loader's lookups of mangled names were most
# of a short command's start-up).
set(ZAR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map>
  <utility> <variant> <vector> <fmt/format.h>)
add_library(zar_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_precompile_headers(zar_pch PRIVATE ${ZAR_PCH_HEADERS})
target_link_libraries(zar_pch PRIVATE zar_fmt)
# The test suites are compiled at -O1 in the optimised builds: most of their compile
# time at -O2 is the optimiser's, for code that runs once per build. They share
# precompiled headers of their own, made at the same level.
set(ZAR_TEST_OPTIMIZE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
add_library(zar_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_precompile_headers(zar_test_pch PRIVATE ${ZAR_PCH_HEADERS})
target_compile_options(zar_test_pch PRIVATE ${ZAR_TEST_OPTIMIZE})
target_link_libraries(zar_test_pch PRIVATE zar_fmt)

# sqlite-vec's loadable extension lives beside the executables that load it (the
# product in bin/; the test binaries reach it through a link, below). scripts/deps.sh fetches it.
set(ZAR_VEC0_SO ${CMAKE_BINARY_DIR}/npm/node_modules/sqlite-vec-linux-x64/vec0.so)
if(NOT EXISTS ${ZAR_VEC0_SO})
  message(WARNING "vec0.so not found at ${ZAR_VEC0_SO}: run scripts/deps.sh (make does)")
endif()
add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vec0.so
  COMMAND ${CMAKE_COMMAND} -E copy ${ZAR_VEC0_SO} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vec0.so
  DEPENDS ${ZAR_VEC0_SO})
add_custom_target(zar_vec0 DEPENDS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vec0.so)

# The test and benchmark programs open projects too, and an open provisions the plugin
# set that lies beside the running executable: beside the product's zar in bin/, they
# would bring the set into every project a test makes. So they are written to a folder
# of their own, with links to the modules the product keeps beside itself (each program
# loads them from its own folder), and bin/ keeps a link under each program's name.
set(ZAR_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/test-bin)
file(MAKE_DIRECTORY ${ZAR_TEST_RUNTIME_DIR})
foreach(module vec0.so zar_media_native.so zar_vision_native.so zar_convert_native.so zar_clipvm_native.so
    zar_net_tls.so)
  file(CREATE_LINK ../bin/${module} ${ZAR_TEST_RUNTIME_DIR}/${module} SYMBOLIC)
endforeach()
function(zar_apart_from_product target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZAR_TEST_RUNTIME_DIR})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink ../test-bin/$<TARGET_FILE_NAME:${target}>
      ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/$<TARGET_FILE_NAME:${target}>
    VERBATIM)
endfunction()

# The file name the dynamic loader knows lib by (its SONAME), for libraries opened on
# first use with base::DynLib instead of linked.
function(zar_soname out lib)
  execute_process(COMMAND objdump -p ${lib} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^\n ]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT found)
    message(FATAL_ERROR "no SONAME in ${lib}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# Each package compiles its files in batches of ZAR_UNITY_BATCH, one translation unit a
# batch: the shared headers are then parsed once a batch instead of once a file, at the
# price of a one-file change recompiling its batch. The test suites are batched the same
# way, so file-local helpers and fixtures of one suite keep distinct names.
option(ZAR_UNITY "Compile each package's files in batches (unity build)" ON)
set(ZAR_UNITY_BATCH 8 CACHE STRING "Files per batch of a package's unity build")

function(zar_package name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  # A package's gen/ folder holds build-time programs, never part of the library.
  list(FILTER sources EXCLUDE REGEX "/src/${name}/gen/")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)  # a package whose first file has not landed
  endif()
  add_library(zar_${name} STATIC ${sources})
  target_precompile_headers(zar_${name} REUSE_FROM zar_pch)
  if(ZAR_UNITY)
    set_target_properties(zar_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZAR_UNITY_BATCH})
    # A member type using a file-local one is flagged once its file is included by the
    # batch instead of compiled as the main file; the linkage is the same either way.
    target_compile_options(zar_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(zar_${name} PUBLIC ${P_DEPS} zar_fmt)
endfunction()

# One GoogleTest binary per package from tests/<name>/*_test.cpp (plus any helper .cpp there),
# and one for the end-to-end suite of the built executable.
# SLOW names the suite's tests that take over 10 s (Suite.Name): they are labelled
# "slow", so a run can take the fast ones first (ctest -LE slow, then -L slow).
function(zar_tests name)
  cmake_parse_arguments(P "" "" "DEPS;SLOW" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(zar_${name}_tests ${sources})
  target_precompile_headers(zar_${name}_tests REUSE_FROM zar_test_pch)
  target_compile_options(zar_${name}_tests PRIVATE ${ZAR_TEST_OPTIMIZE})
  if(ZAR_UNITY)
    set_target_properties(zar_${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZAR_UNITY_BATCH})
    target_compile_options(zar_${name}_tests PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  # A suite without a package of its own (e2e) names everything it links in DEPS.
  set(own)
  if(TARGET zar_${name})
    set(own zar_${name})
  endif()
  target_link_libraries(zar_${name}_tests PRIVATE ${own} ${P_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(zar_${name}_tests PRIVATE
    ZAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZAR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(zar_${name}_tests zar_vec0)
  zar_apart_from_product(zar_${name}_tests)
  if(P_SLOW)
    list(JOIN P_SLOW ":" slow)
    gtest_discover_tests(zar_${name}_tests DISCOVERY_MODE PRE_TEST TEST_FILTER "-${slow}"
      PROPERTIES ENVIRONMENT "ZAR_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(zar_${name}_tests DISCOVERY_MODE PRE_TEST TEST_FILTER "${slow}"
      PROPERTIES ENVIRONMENT "ZAR_TEST_BIN=${CMAKE_BINARY_DIR}/bin" LABELS slow)
  else()
    gtest_discover_tests(zar_${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ZAR_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
  endif()
endfunction()
