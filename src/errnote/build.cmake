# zar_errnote: call stacks come from GCC's own libbacktrace (static, beside the
# compiler's runtime), which reads the executable's DWARF line tables when printing.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE ZAR_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
target_link_libraries(zar_errnote PRIVATE ${ZAR_LIBBACKTRACE})
