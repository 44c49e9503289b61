# Guest modules of the vision engine's tests, built into the build folder.
set(ZAR_VISION_GUEST_DIR ${CMAKE_BINARY_DIR}/vision-guests)
set(zar_vision_guests)
foreach(g runner helper)
  add_custom_command(OUTPUT ${ZAR_VISION_GUEST_DIR}/${g}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_VISION_GUEST_DIR}
    COMMAND clang-14 --target=wasm32-wasi -O2 ${CMAKE_CURRENT_SOURCE_DIR}/vision/guests/${g}.c
      -o ${ZAR_VISION_GUEST_DIR}/${g}.wasm
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vision/guests/${g}.c
    COMMENT "vision guest ${g}")
  list(APPEND zar_vision_guests ${ZAR_VISION_GUEST_DIR}/${g}.wasm)
endforeach()
add_custom_target(zar_vision_guests DEPENDS ${zar_vision_guests})
if(TARGET zar_vision_tests)
  add_dependencies(zar_vision_tests zar_vision_guests)
  target_compile_definitions(zar_vision_tests PRIVATE ZAR_VISION_GUEST_DIR="${ZAR_VISION_GUEST_DIR}")
endif()
