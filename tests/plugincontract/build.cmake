# Guest modules of the plugin-worker tests, built into the build folder. A plugin guest
# may import nothing but zar_plugin_v1, so each C guest's import list is checked.
set(ZAR_PLUGIN_GUEST_DIR ${CMAKE_BINARY_DIR}/plugin-guests)
set(ZAR_PLUGIN_GUEST_SRC ${CMAKE_CURRENT_SOURCE_DIR}/plugincontract/guests)
set(zar_plugin_guests)
foreach(g echo blob hostcall trap hostscript event action migrate)
  set(out ${ZAR_PLUGIN_GUEST_DIR}/${g}.wasm)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_PLUGIN_GUEST_DIR}
    COMMAND clang-14 --target=wasm32-wasi -O2 -nostartfiles -Wl,--no-entry ${ZAR_PLUGIN_GUEST_SRC}/${g}.c -o ${out}
    COMMAND sh ${ZAR_PLUGIN_GUEST_SRC}/check_imports.sh ${out}
    DEPENDS ${ZAR_PLUGIN_GUEST_SRC}/${g}.c ${ZAR_PLUGIN_GUEST_SRC}/zar_guest.h ${ZAR_PLUGIN_GUEST_SRC}/check_imports.sh
    COMMENT "plugin guest ${g}")
  list(APPEND zar_plugin_guests ${out})
endforeach()
foreach(g wrongsig memimport wasi tag abi2 noresult noinvoke package spin grow bigmem count)
  add_custom_command(OUTPUT ${ZAR_PLUGIN_GUEST_DIR}/${g}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_PLUGIN_GUEST_DIR}
    COMMAND wat2wasm --enable-exceptions ${ZAR_PLUGIN_GUEST_SRC}/${g}.wat -o ${ZAR_PLUGIN_GUEST_DIR}/${g}.wasm
    DEPENDS ${ZAR_PLUGIN_GUEST_SRC}/${g}.wat
    COMMENT "plugin guest ${g}")
  list(APPEND zar_plugin_guests ${ZAR_PLUGIN_GUEST_DIR}/${g}.wasm)
endforeach()
add_custom_target(zar_plugin_guests DEPENDS ${zar_plugin_guests})
if(TARGET zar_plugincontract_tests)
  # The child tests drive the built executable.
  add_dependencies(zar_plugincontract_tests zar_plugin_guests zar)
  target_compile_definitions(zar_plugincontract_tests PRIVATE ZAR_PLUGIN_GUEST_DIR="${ZAR_PLUGIN_GUEST_DIR}"
    ZAR_BIN="$<TARGET_FILE:zar>")
endif()
