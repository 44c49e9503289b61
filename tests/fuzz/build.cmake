# libFuzzer targets for the readers of outside bytes (-DZAR_FUZZ=ON; off by default):
# the EXIF and image header readers, site trees, canvases, articles and notes, link
# files, binary commit journals, the job worker protocol, the FFmpeg engine's job
# texts, the native ONNX runner's model files, config.toml, request bodies, ZIP and
# tar archives, XML (feeds, S3 listings, PROPFIND answers), FTP listings, PMTiles
# headers and directories, guest modules, CRDT frames and hub changesets. CTest runs each for ZAR_FUZZ_SECONDS
# under the label "fuzz", starting from the committed seeds in corpus/<name>/; what it
# finds new goes to fuzz/<name>/ in the build folder, and a crashing input to
# fuzz/<name>-crash-*. `make test-asan` runs them briefly.
# GCC only offers trace-pc coverage, which gcc_coverage.cpp turns into the inline
# counters libFuzzer reads; the runtime is LLVM's (package libclang-rt-14-dev).
option(ZAR_FUZZ "Build the libFuzzer targets and their bounded CTest runs" OFF)
set(ZAR_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz test runs")
if(ZAR_FUZZ)
  file(GLOB ZAR_LIBFUZZER /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(NOT ZAR_LIBFUZZER)
    message(FATAL_ERROR "ZAR_FUZZ needs LLVM's libFuzzer runtime (libclang-rt-14-dev; scripts/deps.sh installs it)")
  endif()
  list(GET ZAR_LIBFUZZER 0 ZAR_LIBFUZZER)
  set(ZAR_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
  set(ZAR_SRC ${CMAKE_SOURCE_DIR}/src)

  # zar_fuzz(<name> SOURCES <files under src/ to instrument> LIBS <libraries> [EXTRA
  # <uninstrumented sources>]): the target <name>_fuzz.cpp. The code under test is
  # compiled again with coverage and sanitizers; everything else comes from the package
  # libraries as the build made them.
  function(zar_fuzz name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS;EXTRA" ${ARGN})
    list(TRANSFORM F_SOURCES PREPEND ${ZAR_SRC}/)
    set(target zar_fuzz_${name})
    add_executable(${target} ${ZAR_FUZZ_DIR}/${name}_fuzz.cpp ${F_SOURCES} ${ZAR_FUZZ_DIR}/gcc_coverage.cpp ${F_EXTRA})
    target_compile_options(${target} PRIVATE -O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer)
    set_source_files_properties(${ZAR_FUZZ_DIR}/${name}_fuzz.cpp ${F_SOURCES} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS -fsanitize-coverage=trace-pc)
    # A package object holding the same code may still be drawn in for a library
    # function it happens to carry out of line (unoptimised builds): the instrumented
    # copies come first on the line and take precedence over it.
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -Wl,--wrap=__sanitizer_cov_trace_pc
      -Wl,--allow-multiple-definition)
    target_link_libraries(${target} PRIVATE ${ZAR_LIBFUZZER} ${F_LIBS})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${name})
    add_test(NAME fuzz_${name}
      COMMAND ${target} -max_total_time=${ZAR_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=2048 -max_len=65536
              -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}-
              ${CMAKE_BINARY_DIR}/fuzz/${name} ${ZAR_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  endfunction()

  zar_fuzz(exif SOURCES files/scan/exif.cpp files/scan/imageinfo.cpp LIBS zar_files)
  zar_fuzz(image SOURCES files/scan/exif.cpp files/scan/imageinfo.cpp LIBS zar_files)
  zar_fuzz(sitetree SOURCES files/docs/sitetree.cpp files/docs/sitetree_index.cpp base/json.cpp LIBS zar_files)
  zar_fuzz(canvas SOURCES files/docs/canvas.cpp files/docs/canvas_index.cpp base/json.cpp LIBS zar_files)
  zar_fuzz(article SOURCES files/docs/article.cpp files/docs/article_index.cpp files/docs/note.cpp base/json.cpp
           LIBS zar_files)
  zar_fuzz(link SOURCES files/docs/linkformat.cpp base/json.cpp LIBS zar_files)
  # The engine library wants an embedded table; the journal never reads one, so the
  # small table of the embedding tests does.
  zar_fuzz(journal SOURCES app/binary/journal.cpp app/binary/stage.cpp base/json.cpp LIBS zar_app
           EXTRA ${ZAR_EMBEDDED_TEST})
  zar_fuzz(protocol SOURCES jobs/protocol.cpp base/json.cpp LIBS zar_version zar_base)
  zar_fuzz(jobtext SOURCES base/json.cpp LIBS zar_clipvm)
  # The native ONNX runner's sources, with the libraries its module links. The kernels
  # built for several instruction sets (target_clones) are chosen by resolvers that run
  # while the program is loaded, before the coverage counters exist: a coverage hook in
  # them crashes before main, so those files are built without coverage.
  set(ZAR_ONNX_CLONED ${ZAR_SRC}/vision/onnx/ops_elementwise.cpp ${ZAR_SRC}/vision/onnx/ops_math.cpp
      ${ZAR_SRC}/vision/onnx/ops_reduce.cpp)
  zar_fuzz(onnx SOURCES vision/onnx/model.cpp vision/onnx/ops.cpp vision/onnx/ops_conv.cpp vision/onnx/ops_layout.cpp
           vision/onnx/ops_shape.cpp vision/onnx/plan.cpp vision/onnx/gemm.cpp LIBS onnx_proto protobuf openblas
           EXTRA ${ZAR_ONNX_CLONED})
  target_compile_definitions(zar_fuzz_onnx PRIVATE ONNX_NAMESPACE=onnx ONNX_ML=1)
  # The readers of bytes from outside the program: the configuration file, request
  # bodies, archives, XML answers and feeds, FTP listings, map archives, guest modules,
  # the CRDT engine's frames and the hub's changesets.
  zar_fuzz(toml SOURCES config/load.cpp config/toml.cpp LIBS zar_config)
  zar_fuzz(jsonbody SOURCES base/json.cpp LIBS zar_base)
  zar_fuzz(zip SOURCES zip/zip.cpp LIBS zar_zip)
  zar_fuzz(tar SOURCES base/targz.cpp LIBS zar_base)
  zar_fuzz(xml SOURCES remotes/s3/s3xml.cpp remotes/webdav/webdav.cpp zizozaz/parse.cpp
           LIBS zar_remotes zar_zizozaz zar_xmlstream EXTRA ${ZAR_EMBEDDED_TEST})
  zar_fuzz(ftplist SOURCES remotes/ftp/ftp_live.cpp LIBS zar_remotes EXTRA ${ZAR_EMBEDDED_TEST})
  zar_fuzz(pmtiles SOURCES maps/archive.cpp LIBS zar_maps)
  zar_fuzz(wasm SOURCES plugincontract/guest/module.cpp LIBS zar_plugincontract EXTRA ${ZAR_EMBEDDED_TEST})
  zar_fuzz(crdt SOURCES crdt/frame.cpp base/json.cpp LIBS zar_crdt EXTRA ${ZAR_EMBEDDED_TEST})
  zar_fuzz(changeset SOURCES hub/records.cpp base/json.cpp LIBS zar_hub)
endif()
