# plugin_worker_bench drives the built executable's plugin-worker child beside the
# same guest run in process; it needs the guests of the plugin contract tests.
if(TARGET plugin_worker_bench)
  target_link_libraries(plugin_worker_bench PRIVATE zar_plugincontract zar_platform)
  target_include_directories(plugin_worker_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(plugin_worker_bench PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(plugin_worker_bench zar)
  # The package's unity batches bring in the schema registry, which reads an embedded
  # table; the benchmark never looks a document up, so a small one stands in.
  zar_embedded_sources(ZAR_EMBEDDED_BENCH_PW ROOT ${CMAKE_SOURCE_DIR}/tests/fixtures NAME pluginworkerbench DIRS embed)
  target_sources(plugin_worker_bench PRIVATE ${ZAR_EMBEDDED_BENCH_PW})
  if(TARGET zar_plugin_guests)
    add_dependencies(plugin_worker_bench zar_plugin_guests)
  endif()
endif()
