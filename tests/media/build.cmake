# The media tests drive the engines through the driver's stand-in engine as well as the
# native one, so they need its guests.
if(TARGET zar_media_tests AND TARGET zar_clipvm_guests)
  add_dependencies(zar_media_tests zar_clipvm_guests)
  target_compile_definitions(zar_media_tests PRIVATE ZAR_CLIPVM_GUEST_DIR="${ZAR_CLIPVM_GUEST_DIR}")
endif()
