# The media tests drive the engines through the driver's stand-in engine as well as the
# native one, so they need its guests.
if(TARGET zar_media_tests AND TARGET zar_clipvm_guests)
  add_dependencies(zar_media_tests zar_clipvm_guests)
  target_compile_definitions(zar_media_tests PRIVATE ZAR_CLIPVM_GUEST_DIR="${ZAR_CLIPVM_GUEST_DIR}")
endif()
# The stand-in Ghostscript module of the Ghostscript engine's tests.
set(ZAR_MEDIA_GUEST_DIR ${CMAKE_BINARY_DIR}/media-guests)
add_custom_command(OUTPUT ${ZAR_MEDIA_GUEST_DIR}/fakegs.wasm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_MEDIA_GUEST_DIR}
  COMMAND clang-14 --target=wasm32-wasi -O2 ${CMAKE_CURRENT_SOURCE_DIR}/media/guests/fakegs.c
    -o ${ZAR_MEDIA_GUEST_DIR}/fakegs.wasm
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/media/guests/fakegs.c
  COMMENT "media guest fakegs")
add_custom_target(zar_media_guests DEPENDS ${ZAR_MEDIA_GUEST_DIR}/fakegs.wasm)
if(TARGET zar_media_tests)
  add_dependencies(zar_media_tests zar_media_guests)
  target_compile_definitions(zar_media_tests PRIVATE ZAR_MEDIA_GUEST_DIR="${ZAR_MEDIA_GUEST_DIR}")
endif()
# The PNG writer's test compresses a reference with zlib itself.
if(TARGET zar_media_tests)
  target_link_libraries(zar_media_tests PRIVATE z)
endif()
