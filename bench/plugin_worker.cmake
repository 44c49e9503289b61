# plugin_worker_bench drives the built executable's plugin-worker child beside the
# same guest run in process, and through the plugin runtime's worker; it needs the
# guests of the plugin contract tests.
if(TARGET plugin_worker_bench)
  target_link_libraries(plugin_worker_bench PRIVATE zar_plugins zar_plugincontract zar_platform zar_embedded_assets)
  target_include_directories(plugin_worker_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(plugin_worker_bench PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(plugin_worker_bench zar)
  if(TARGET zar_plugin_guests)
    add_dependencies(plugin_worker_bench zar_plugin_guests)
  endif()
endif()
# plugin_invoke_bench: invocations through the runtime's pool beside the same guest in
# process and a job round trip through a `zar worker` child.
if(TARGET plugin_invoke_bench)
  target_link_libraries(plugin_invoke_bench PRIVATE zar_plugins zar_plugincontract zar_jobs zar_platform
    zar_embedded_assets)
  target_include_directories(plugin_invoke_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(plugin_invoke_bench PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(plugin_invoke_bench zar)
  if(TARGET zar_plugin_guests)
    add_dependencies(plugin_invoke_bench zar_plugin_guests)
  endif()
endif()
# plugin_action_bench: a warm action call beside a bare invocation of its entry point.
if(TARGET plugin_action_bench)
  target_link_libraries(plugin_action_bench PRIVATE zar_plugins zar_plugincontract zar_platform zar_embedded_assets)
  target_include_directories(plugin_action_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(plugin_action_bench PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(plugin_action_bench zar)
  if(TARGET zar_plugin_guests)
    add_dependencies(plugin_action_bench zar_plugin_guests)
  endif()
endif()
