# The stand-in engines of the driver's tests: one guest built once per answer to the
# version query, and one that calls the "env" module.
set(ZAR_CLIPVM_GUEST_DIR ${CMAKE_BINARY_DIR}/clipvm-guests)
set(zar_clipvm_guests)
foreach(mode 0 9 10 12 100 101)
  add_custom_command(OUTPUT ${ZAR_CLIPVM_GUEST_DIR}/fake_v${mode}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_CLIPVM_GUEST_DIR}
    COMMAND clang-14 --target=wasm32-wasi -O2 -DVOCAB_MODE=${mode}
      ${CMAKE_CURRENT_SOURCE_DIR}/clipvm/guests/fakeffmpeg.c -o ${ZAR_CLIPVM_GUEST_DIR}/fake_v${mode}.wasm
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/clipvm/guests/fakeffmpeg.c
    COMMENT "clipvm guest fake_v${mode}")
  list(APPEND zar_clipvm_guests ${ZAR_CLIPVM_GUEST_DIR}/fake_v${mode}.wasm)
endforeach()
add_custom_command(OUTPUT ${ZAR_CLIPVM_GUEST_DIR}/setjmp.wasm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_CLIPVM_GUEST_DIR}
  COMMAND wat2wasm ${CMAKE_CURRENT_SOURCE_DIR}/clipvm/guests/setjmp.wat -o ${ZAR_CLIPVM_GUEST_DIR}/setjmp.wasm
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/clipvm/guests/setjmp.wat
  COMMENT "clipvm guest setjmp")
list(APPEND zar_clipvm_guests ${ZAR_CLIPVM_GUEST_DIR}/setjmp.wasm)
add_custom_target(zar_clipvm_guests DEPENDS ${zar_clipvm_guests})
if(TARGET zar_clipvm_tests)
  add_dependencies(zar_clipvm_tests zar_clipvm_guests)
  target_compile_definitions(zar_clipvm_tests PRIVATE ZAR_CLIPVM_GUEST_DIR="${ZAR_CLIPVM_GUEST_DIR}")
endif()
