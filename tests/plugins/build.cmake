if(TARGET zar_plugins_tests)
  # The test publisher signs with libsodium; the product itself opens it on first use.
  target_link_libraries(zar_plugins_tests PRIVATE PkgConfig::SODIUM)
endif()
