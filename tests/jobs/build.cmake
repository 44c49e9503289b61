# The stand-in worker child of the pool tests, built beside the test binaries.
add_executable(zar_jobs_fake_worker ${CMAKE_CURRENT_SOURCE_DIR}/jobs/fake/fake_worker.cpp)
target_link_libraries(zar_jobs_fake_worker PRIVATE zar_jobs)
if(TARGET zar_jobs_tests)
  add_dependencies(zar_jobs_tests zar_jobs_fake_worker)
  target_compile_definitions(zar_jobs_tests PRIVATE ZAR_FAKE_WORKER="$<TARGET_FILE:zar_jobs_fake_worker>")
endif()
# The poster job's suite sends its spools to the built `zar worker`.
if(TARGET zar_jobs_tests)
  add_dependencies(zar_jobs_tests zar)
endif()
