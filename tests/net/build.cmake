if(TARGET zar_net_tests)
  # The seam's own checks: what it replaces, and that it never reaches beyond loopback.
  target_link_libraries(zar_net_tests PRIVATE zar_net_testseam)
endif()
