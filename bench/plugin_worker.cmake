# The benchmarks that drive the built executable's plugin-worker child with the guests
# of the plugin contract tests:
# - plugin_worker_bench: the child beside the same guest run in process, and through
#   the plugin runtime's worker;
# - plugin_invoke_bench: invocations through the runtime's pool beside the same guest in
#   process and a job round trip through a `zar worker` child;
# - plugin_events_bench: one project-event delivery through the host beside the worker
#   round trip alone and the same guest export in process;
# - plugin_state_bench: guest puts of plugin state through a real worker beside a plain
#   temporary-file-and-rename write of the same bytes;
# - plugin_services_bench: one tick call through the service scheduler beside a bare
#   invocation of the same entry point.
foreach(b plugin_worker_bench plugin_engine_bench plugin_invoke_bench plugin_events_bench plugin_state_bench plugin_services_bench)
  if(NOT TARGET ${b})
    continue()
  endif()
  target_link_libraries(${b} PRIVATE zar_plugins zar_plugincontract zar_platform zar_embedded_assets)
  target_include_directories(${b} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${b} PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(${b} zar)
  if(TARGET zar_plugin_guests)
    add_dependencies(${b} zar_plugin_guests)
  endif()
endforeach()
if(TARGET plugin_invoke_bench)
  target_link_libraries(plugin_invoke_bench PRIVATE zar_jobs)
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
# plugin_inspector_bench: scan-time inspectors over a scanned project beside the scan.
# executable_plugins_bench: plugin-backed inspection of a large DLL (a miss, a row hit, a
# memo hit) beside sha256sum, with the section-table guest.
foreach(b plugin_inspector_bench executable_plugins_bench)
  if(NOT TARGET ${b})
    continue()
  endif()
  target_link_libraries(${b} PRIVATE zar_app zar_plugins zar_plugincontract zar_platform zar_embedded_assets)
  target_include_directories(${b} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${b} PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(${b} zar)
  if(TARGET zar_plugins_net_guests)
    add_dependencies(${b} zar_plugins_net_guests)
  endif()
endforeach()
# plugin_converter_bench: plugin converter calls beside a plain copy of the same files.
# plugin_media_bench: "raster-page" through a guest beside RasterPagePNG of the same pages.
# catalog_worker_bench: the catalogue worker of `zar serve` beside direct extractor calls.
foreach(b plugin_converter_bench plugin_media_bench catalog_worker_bench)
  if(NOT TARGET ${b})
    continue()
  endif()
  target_link_libraries(${b} PRIVATE zar_plugins zar_plugincontract zar_platform zar_embedded_assets)
  target_include_directories(${b} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${b} PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests"
    ZAR_BIN="$<TARGET_FILE:zar>")
  add_dependencies(${b} zar)
  if(TARGET zar_plugins_net_guests)
    add_dependencies(${b} zar_plugins_net_guests)
  endif()
endforeach()
# plugin_runtime_prep: the project of bench/plugin_runtime.sh (a package runtime of many
# small files), written without a server.
add_executable(plugin_runtime_prep ${CMAKE_CURRENT_SOURCE_DIR}/plugin_runtime_prep.cpp)
target_link_libraries(plugin_runtime_prep PRIVATE zar_plugins zar_plugincontract zar_executable zar_embedded_assets
  zar_base)
target_include_directories(plugin_runtime_prep PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(plugin_runtime_prep PRIVATE ZAR_PLUGIN_GUEST_DIR="${CMAKE_BINARY_DIR}/plugin-guests")
