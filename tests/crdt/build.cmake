# Guest modules of the CRDT session tests, built into the build folder.
set(ZAR_CRDT_GUEST_DIR ${CMAKE_BINARY_DIR}/crdt-guests)
set(ZAR_CRDT_GUEST_SRC ${CMAKE_CURRENT_SOURCE_DIR}/crdt/guests)
add_custom_command(OUTPUT ${ZAR_CRDT_GUEST_DIR}/frames.wasm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_CRDT_GUEST_DIR}
  COMMAND clang-14 --target=wasm32-wasi -O2 ${ZAR_CRDT_GUEST_SRC}/frames.c -o ${ZAR_CRDT_GUEST_DIR}/frames.wasm
  DEPENDS ${ZAR_CRDT_GUEST_SRC}/frames.c
  COMMENT "crdt guest frames")
set(zar_crdt_guests ${ZAR_CRDT_GUEST_DIR}/frames.wasm)
foreach(g trap silent)
  add_custom_command(OUTPUT ${ZAR_CRDT_GUEST_DIR}/${g}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_CRDT_GUEST_DIR}
    COMMAND wat2wasm ${ZAR_CRDT_GUEST_SRC}/${g}.wat -o ${ZAR_CRDT_GUEST_DIR}/${g}.wasm
    DEPENDS ${ZAR_CRDT_GUEST_SRC}/${g}.wat
    COMMENT "crdt guest ${g}")
  list(APPEND zar_crdt_guests ${ZAR_CRDT_GUEST_DIR}/${g}.wasm)
endforeach()
add_custom_target(zar_crdt_guests DEPENDS ${zar_crdt_guests})
if(TARGET zar_crdt_tests)
  add_dependencies(zar_crdt_tests zar_crdt_guests)
  target_compile_definitions(zar_crdt_tests PRIVATE ZAR_CRDT_GUEST_DIR="${ZAR_CRDT_GUEST_DIR}")
endif()
