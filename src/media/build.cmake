# zar_media_native: MuPDF (static, with its third-party libraries) for PDF documents and
# still images, libjpeg for frames and JPEG stills, libwebp, libpng, giflib and libtiff
# for the other stills, in a module that
# zar_media loads on first use (see media/native.h). Linking them into the executable
# would map ~130 shared libraries at every start, whatever the command. Their headers
# are used only in src/media/native/.
file(GLOB ZAR_MEDIA_NATIVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/media/native/*.cpp)
get_target_property(zar_media_sources zar_media SOURCES)
list(FILTER zar_media_sources EXCLUDE REGEX "/media/native/")
set_target_properties(zar_media PROPERTIES SOURCES "${zar_media_sources}")

add_library(zar_media_native MODULE ${ZAR_MEDIA_NATIVE_SOURCES})
# Beside the executable, where the engines look for it (the product's bin/; the test
# binaries in test-bin/ reach it through a link). Only the entry symbol is exported, so
# no name of the media libraries can bind to, or be bound from, the executable's own.
set(ZAR_MEDIA_NATIVE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/media/native/exports.map)
set_target_properties(zar_media_native PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME zar_media_native
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  POSITION_INDEPENDENT_CODE ON
  LINK_DEPENDS ${ZAR_MEDIA_NATIVE_EXPORTS})
target_link_options(zar_media_native PRIVATE
  -Wl,--version-script=${ZAR_MEDIA_NATIVE_EXPORTS} -Wl,--no-undefined)
target_link_libraries(zar_media_native PRIVATE
  mupdf mupdf-third mujs gumbo openjp2 jbig2dec jpeg webp png16 gif tiff harfbuzz freetype z m)
# Whatever links the engines gets the module built beside it.
add_dependencies(zar_media zar_media_native)
