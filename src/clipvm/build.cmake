# zar_clipvm_native: the FFmpeg libraries behind the native engine, in a module that
# zar_clipvm loads on the first native job (see clipvm/native.h), so a process that
# runs no media job maps none of them. Their headers are used only in src/clipvm/native/.
file(GLOB ZAR_CLIPVM_NATIVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/clipvm/native/*.cpp)
get_target_property(zar_clipvm_sources zar_clipvm SOURCES)
list(FILTER zar_clipvm_sources EXCLUDE REGEX "/clipvm/native/")
set_target_properties(zar_clipvm PROPERTIES SOURCES "${zar_clipvm_sources}")

pkg_check_modules(ZAR_FFMPEG_FULL REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavfilter libavutil libswscale libswresample)
add_library(zar_clipvm_native MODULE ${ZAR_CLIPVM_NATIVE_SOURCES})
# Beside the executables, where the engine looks for it. Only the entry symbol is
# exported, so no FFmpeg name can bind to, or be bound from, the executable's own.
set(ZAR_CLIPVM_NATIVE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/clipvm/native/exports.map)
set_target_properties(zar_clipvm_native PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME zar_clipvm_native
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  POSITION_INDEPENDENT_CODE ON
  LINK_DEPENDS ${ZAR_CLIPVM_NATIVE_EXPORTS})
target_link_options(zar_clipvm_native PRIVATE
  -Wl,--version-script=${ZAR_CLIPVM_NATIVE_EXPORTS} -Wl,--no-undefined)
target_link_libraries(zar_clipvm_native PRIVATE PkgConfig::ZAR_FFMPEG_FULL)
target_link_libraries(zar_clipvm PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(zar_clipvm zar_clipvm_native)
