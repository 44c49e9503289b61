# Guest modules of the wasm tests, built into the build folder at build time.
set(ZAR_WASM_GUEST_DIR ${CMAKE_BINARY_DIR}/wasm-guests)
set(ZAR_WASM_GUEST_SRC ${CMAKE_CURRENT_SOURCE_DIR}/wasm/guests)
set(zar_wasm_guests)
foreach(g hello files echo clock sleep sha256)
  add_custom_command(OUTPUT ${ZAR_WASM_GUEST_DIR}/${g}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_WASM_GUEST_DIR}
    COMMAND clang-14 --target=wasm32-wasi -O2 ${ZAR_WASM_GUEST_SRC}/${g}.c -o ${ZAR_WASM_GUEST_DIR}/${g}.wasm
    DEPENDS ${ZAR_WASM_GUEST_SRC}/${g}.c ${ZAR_WASM_GUEST_SRC}/sha256.h
    COMMENT "wasm guest ${g}")
  list(APPEND zar_wasm_guests ${ZAR_WASM_GUEST_DIR}/${g}.wasm)
endforeach()
foreach(g core startloop bigmem)
  add_custom_command(OUTPUT ${ZAR_WASM_GUEST_DIR}/${g}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_WASM_GUEST_DIR}
    COMMAND wat2wasm ${ZAR_WASM_GUEST_SRC}/${g}.wat -o ${ZAR_WASM_GUEST_DIR}/${g}.wasm
    DEPENDS ${ZAR_WASM_GUEST_SRC}/${g}.wat
    COMMENT "wasm guest ${g}")
  list(APPEND zar_wasm_guests ${ZAR_WASM_GUEST_DIR}/${g}.wasm)
endforeach()
add_custom_target(zar_wasm_guests DEPENDS ${zar_wasm_guests})
if(TARGET zar_wasm_tests)
  add_dependencies(zar_wasm_tests zar_wasm_guests)
  target_compile_definitions(zar_wasm_tests PRIVATE ZAR_WASM_GUEST_DIR="${ZAR_WASM_GUEST_DIR}")
endif()
