# zar_wasm: wabt's interpreter is the instruction engine. Its headers need C++17 and
# stay inside engine.cpp, which therefore skips the C++23 precompiled header and is
# compiled alone, outside the package's unity batches.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/wasm/engine.cpp PROPERTIES
  SKIP_PRECOMPILE_HEADERS ON
  SKIP_UNITY_BUILD_INCLUSION ON
  COMPILE_OPTIONS "-std=c++17")
target_link_libraries(zar_wasm PRIVATE /usr/lib/x86_64-linux-gnu/libwabt.a)
# The compiling engine's library is opened at run time (jsc.cpp); only its C headers
# are needed to build, and they stay inside jsc.cpp.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/wasm/jsc.cpp PROPERTIES
  INCLUDE_DIRECTORIES /usr/include/webkitgtk-4.1
  SKIP_UNITY_BUILD_INCLUSION ON)
