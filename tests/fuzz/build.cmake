# libFuzzer targets for the EXIF reader and the image header readers (-DZAR_FUZZ=ON;
# off by default). CTest runs each for a bounded time under the label "fuzz", which
# the default run leaves out: `ctest -L fuzz`. GCC only offers trace-pc coverage,
# which gcc_coverage.cpp turns into the inline counters libFuzzer reads.
option(ZAR_FUZZ "Build the libFuzzer targets and their bounded CTest runs" OFF)
set(ZAR_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz test runs")
if(ZAR_FUZZ)
  set(ZAR_LIBFUZZER /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)
  set(ZAR_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
  # The code under test is compiled again with coverage and sanitizers; everything
  # else comes uninstrumented from the package libraries.
  set(ZAR_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/src/files/scan/exif.cpp ${CMAKE_SOURCE_DIR}/src/files/scan/imageinfo.cpp
      ${CMAKE_SOURCE_DIR}/src/files/index/internal.cpp)
  foreach(f exif image)
    add_executable(zar_fuzz_${f} ${ZAR_FUZZ_DIR}/${f}_fuzz.cpp ${ZAR_FUZZ_SOURCES} ${ZAR_FUZZ_DIR}/gcc_coverage.cpp)
    target_compile_options(zar_fuzz_${f} PRIVATE -O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer)
    set_source_files_properties(${ZAR_FUZZ_DIR}/${f}_fuzz.cpp ${ZAR_FUZZ_SOURCES} TARGET_DIRECTORY zar_fuzz_${f}
      PROPERTIES COMPILE_OPTIONS -fsanitize-coverage=trace-pc)
    target_link_options(zar_fuzz_${f} PRIVATE -fsanitize=address,undefined -Wl,--wrap=__sanitizer_cov_trace_pc)
    target_link_libraries(zar_fuzz_${f} PRIVATE ${ZAR_LIBFUZZER} zar_files)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${f})
    add_test(NAME fuzz_${f}
      COMMAND zar_fuzz_${f} -max_total_time=${ZAR_FUZZ_SECONDS} -rss_limit_mb=2048 -max_len=65536
              -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${f}- ${CMAKE_BINARY_DIR}/fuzz/${f})
    set_tests_properties(fuzz_${f} PROPERTIES LABELS fuzz TIMEOUT 900)
  endforeach()
endif()
