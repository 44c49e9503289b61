if(TARGET zar_zizozaz_tests)
  # The run suites reach their loopback HTTPS peer as public hosts through the client's dial seam.
  target_link_libraries(zar_zizozaz_tests PRIVATE zar_net_testseam)
endif()
