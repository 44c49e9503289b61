# zar_convert_native: expat and librsvg (with cairo, glib and their fonts and image
# loaders) for SVG drawings, in a module that zar_convert loads on the first SVG (see
# convert/native.h): linked into the executable, they would map dozens of libraries at
# every start. Their headers are used only in src/convert/native/.
file(GLOB ZAR_CONVERT_NATIVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/convert/native/*.cpp)
get_target_property(zar_convert_sources zar_convert SOURCES)
list(FILTER zar_convert_sources EXCLUDE REGEX "/convert/native/")
set_target_properties(zar_convert PROPERTIES SOURCES "${zar_convert_sources}")

pkg_check_modules(ZAR_RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo expat)
add_library(zar_convert_native MODULE ${ZAR_CONVERT_NATIVE_SOURCES})
# Beside the executables, where convert looks for it. Only the entry symbol is exported.
set(ZAR_CONVERT_NATIVE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/convert/native/exports.map)
set_target_properties(zar_convert_native PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME zar_convert_native
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  POSITION_INDEPENDENT_CODE ON
  LINK_DEPENDS ${ZAR_CONVERT_NATIVE_EXPORTS})
target_link_options(zar_convert_native PRIVATE
  -Wl,--version-script=${ZAR_CONVERT_NATIVE_EXPORTS} -Wl,--no-undefined)
target_link_libraries(zar_convert_native PRIVATE PkgConfig::ZAR_RSVG)
target_link_libraries(zar_convert PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(zar_convert zar_convert_native)
