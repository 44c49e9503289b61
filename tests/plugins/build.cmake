if(TARGET zar_plugins_tests)
  # The test publisher signs with libsodium; the product itself opens it on first use.
  target_link_libraries(zar_plugins_tests PRIVATE PkgConfig::SODIUM)
  # The remote fetches reach the loopback test servers through the client's dial seam.
  target_link_libraries(zar_plugins_tests PRIVATE zar_net_testseam)
  # The worker tests drive the built executable's plugin-worker child, and the lifecycle
  # tests stage packages around them, with the real guest modules the plugin contract
  # suite builds (so the guest-import check reads real import sections).
  add_dependencies(zar_plugins_tests zar)
  # The host API's file reads and searches are tested over the engine's own reads of a
  # real temporary project; the plugins library itself never links the engine.
  target_link_libraries(zar_plugins_tests PRIVATE zar_app)
  if(TARGET zar_plugin_guests)
    add_dependencies(zar_plugins_tests zar_plugin_guests)
  endif()
  target_compile_definitions(zar_plugins_tests PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
endif()

# The file-write and http.client guest, the inspector guest, the service guest and the
# section-table reader over real programs, beside the contract suite's guests and built
# the same way.
if(DEFINED ZAR_PLUGIN_GUEST_DIR)
  set(zar_plugins_own_guests)
  foreach(g netscript inspector fileops mediascript service jobreq sections)
    set(out ${ZAR_PLUGIN_GUEST_DIR}/${g}.wasm)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_PLUGIN_GUEST_DIR}
      COMMAND clang-14 --target=wasm32-wasi -O2 -nostartfiles -Wl,--no-entry -I${ZAR_PLUGIN_GUEST_SRC}
        ${CMAKE_CURRENT_SOURCE_DIR}/plugins/guests/${g}.c -o ${out}
      COMMAND sh ${ZAR_PLUGIN_GUEST_SRC}/check_imports.sh ${out}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/plugins/guests/${g}.c ${ZAR_PLUGIN_GUEST_SRC}/zar_guest.h
        ${CMAKE_CURRENT_SOURCE_DIR}/plugins/guests/guest_buf.h
      COMMENT "plugin guest ${g}")
    list(APPEND zar_plugins_own_guests ${out})
  endforeach()
  add_custom_target(zar_plugins_net_guests DEPENDS ${zar_plugins_own_guests})
  if(TARGET zar_plugins_tests)
    add_dependencies(zar_plugins_tests zar_plugins_net_guests)
  endif()
endif()
