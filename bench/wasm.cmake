# wasm_bench needs the runtime and the guest modules built for the wasm tests.
# Include after bench/CMakeLists.txt has declared the bench targets.
if(TARGET wasm_bench)
  target_link_libraries(wasm_bench PRIVATE zar_wasm)
  target_include_directories(wasm_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/wasm/guests)
  target_compile_definitions(wasm_bench PRIVATE ZAR_WASM_GUEST_DIR="${CMAKE_BINARY_DIR}/wasm-guests")
  if(TARGET zar_wasm_guests)
    add_dependencies(wasm_bench zar_wasm_guests)
  endif()
endif()
