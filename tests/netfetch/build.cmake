if(TARGET zar_netfetch_tests)
  # The loopback test servers stand in for public hosts through the client's dial seam.
  target_link_libraries(zar_netfetch_tests PRIVATE zar_net_testseam)
endif()
