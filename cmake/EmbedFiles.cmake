# Writes an assembler file that pulls every file of a folder into the executable with .incbin,
# and a C++ source with the table of their names and sizes (see tamberlow_embed_folder).
# Each file's SHA-256 is written beside its .incbin line, so a changed file changes the assembler
# text and the object is assembled again.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(asm "/* Generated from ${DIR}; do not edit. */\n")
string(APPEND asm "    .section .rodata.tamberlow_embed_${FUNCTION},\"a\",%progbits\n")
set(decls "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  set(path "${DIR}/${name}")
  if(path MATCHES "[\"\\\\\n]" OR name MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "cannot embed a file whose path holds a quote, backslash or newline: ${path}")
  endif()
  file(SHA256 "${path}" digest)
  file(SIZE "${path}" size)
  set(symbol "tamberlow_embed_${FUNCTION}_${index}")
  string(APPEND asm "    .balign 16\n    .globl ${symbol}\n    .hidden ${symbol}\n${symbol}:\n")
  string(APPEND asm "    /* ${name} sha256 ${digest} */\n    .incbin \"${path}\"\n")
  string(APPEND decls "extern const char ${symbol}[];\n")
  string(APPEND table "      {\"${name}\", std::string_view(${symbol}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "    .section .note.GNU-stack,\"\",%progbits\n")

if(index EQUAL 0)
  set(body "  return {};\n")
else()
  set(body "  static const ::tamberlow::base::EmbeddedFile files[] = {\n${table}  };\n  return files;\n")
endif()
set(cpp "// Generated from ${DIR}; do not edit.
#include <span>
#include <string_view>

#include \"internal/base/embed.h\"

extern \"C\" {
${decls}}

namespace ${NAMESPACE} {

std::span<const ::tamberlow::base::EmbeddedFile> ${FUNCTION}() {
${body}}

}  // namespace ${NAMESPACE}
")
file(WRITE "${PREFIX}.s.tmp" "${asm}")
file(COPY_FILE "${PREFIX}.s.tmp" "${PREFIX}.s" ONLY_IF_DIFFERENT)
file(REMOVE "${PREFIX}.s.tmp")
file(WRITE "${PREFIX}.cpp.tmp" "${cpp}")
file(COPY_FILE "${PREFIX}.cpp.tmp" "${PREFIX}.cpp" ONLY_IF_DIFFERENT)
file(REMOVE "${PREFIX}.cpp.tmp")
