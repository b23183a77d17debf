# Writes a C++ source holding text files as raw string literals (see tamberlow_embed_text).
list(SORT FILES)
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  file(READ "${path}" content HEX)
  file(RELATIVE_PATH name "${BASE}" "${path}")
  # Hex-encoded bytes as a string of \x escapes split into short literals, so any byte is safe.
  string(LENGTH "${content}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${content}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "constexpr char kFile${index}[] =\n    \"${escaped}\";\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from the embedded files; do not edit.
#include <span>
#include <string_view>

#include \"internal/base/embed.h\"

namespace ${NAMESPACE} {
namespace {
${body}
constexpr ::tamberlow::base::EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const ::tamberlow::base::EmbeddedFile> ${FUNCTION}() { return kFiles; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
