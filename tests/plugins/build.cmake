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
