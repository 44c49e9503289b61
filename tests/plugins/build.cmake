# The worker tests drive the built executable's plugin-worker child with the guests of
# the plugin contract tests.
if(TARGET zar_plugins_tests)
  add_dependencies(zar_plugins_tests zar)
  if(TARGET zar_plugin_guests)
    add_dependencies(zar_plugins_tests zar_plugin_guests)
  endif()
  target_compile_definitions(zar_plugins_tests PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
endif()
