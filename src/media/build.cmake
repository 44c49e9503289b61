# zar_media: MuPDF (static, with its third-party libraries) for PDF text and the
# FFmpeg libraries for probes. Their headers are used only inside src/media/*.cpp.
pkg_check_modules(ZAR_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_link_libraries(zar_media PRIVATE PkgConfig::ZAR_FFMPEG
  mupdf mupdf-third mujs gumbo openjp2 jbig2dec jpeg harfbuzz freetype z m)
