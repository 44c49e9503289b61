if(TARGET zar_plugins_tests)
  # The test publisher signs with libsodium; the product itself opens it on first use.
  target_link_libraries(zar_plugins_tests PRIVATE PkgConfig::SODIUM)
  # The worker tests drive the built executable's plugin-worker child with the guests of
  # the plugin contract tests.
  add_dependencies(zar_plugins_tests zar)
  if(TARGET zar_plugin_guests)
    add_dependencies(zar_plugins_tests zar_plugin_guests)
  endif()
  target_compile_definitions(zar_plugins_tests PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
endif()
if(TARGET zar_plugins_tests)
  # The remote fetches reach the loopback test servers through the client's dial seam.
  target_link_libraries(zar_plugins_tests PRIVATE zar_net_testseam)
endif()
# The lifecycle tests stage packages around the real guest modules the plugin contract
# suite builds, so the guest-import check reads real import sections.
if(TARGET zar_plugins_tests AND TARGET zar_plugin_guests)
  add_dependencies(zar_plugins_tests zar_plugin_guests)
  target_compile_definitions(zar_plugins_tests PRIVATE ZAR_PLUGIN_GUEST_DIR="${ZAR_PLUGIN_GUEST_DIR}")
endif()
