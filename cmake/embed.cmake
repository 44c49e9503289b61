# Turns the data folders into a table compiled into the executable. The bytes go in
# through the assembler's .incbin, so a large bundle costs no C++ compile time; the
# folder listing is re-read on every build (CONFIGURE_DEPENDS) and every file is a
# dependency of the assembly source, so edits and additions are picked up.
# zar_embedded_sources(OUT ROOT dir NAME tag DIRS d1 d2...) sets OUT to the two
# generated sources; paths in the table are relative to ROOT.
function(zar_embedded_sources out_var)
  cmake_parse_arguments(E "" "ROOT;NAME" "DIRS" ${ARGN})
  set(files)
  foreach(dir ${E_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false
         RELATIVE ${E_ROOT} ${E_ROOT}/${dir}/*)
    list(APPEND files ${found})
  endforeach()
  list(FILTER files EXCLUDE REGEX "(^|/)\\.gitkeep$")
  list(SORT files)

  set(asm ".section .rodata.zar_embedded,\"a\",@progbits\n")
  set(table "")
  set(decls "")
  set(deps "")
  set(i 0)
  foreach(f ${files})
    string(APPEND asm ".balign 16\n.globl zar_embedded_${i}\nzar_embedded_${i}:\n.incbin \"${E_ROOT}/${f}\"\n.globl zar_embedded_${i}_end\nzar_embedded_${i}_end:\n.byte 0\n")
    string(APPEND decls "extern \"C\" const char zar_embedded_${i}[];\nextern \"C\" const char zar_embedded_${i}_end[];\n")
    string(APPEND table "  {\"${f}\", zar_embedded_${i}, zar_embedded_${i}_end},\n")
    list(APPEND deps ${E_ROOT}/${f})
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")

  set(gen ${CMAKE_BINARY_DIR}/generated/${E_NAME})
  file(CONFIGURE OUTPUT ${gen}/embedded_data.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${gen}/embedded_table.cpp CONTENT
"// Generated from the data folders; do not edit.
#include \"embedded/embedded_table.h\"
${decls}
namespace zar::embedded {
const Entry kEntries[] = {
${table}  {nullptr, nullptr, nullptr},
};
const size_t kEntryCount = ${i};
}  // namespace zar::embedded
")
  set_source_files_properties(${gen}/embedded_data.S PROPERTIES OBJECT_DEPENDS "${deps}")
  set(${out_var} ${gen}/embedded_data.S ${gen}/embedded_table.cpp PARENT_SCOPE)
endfunction()
