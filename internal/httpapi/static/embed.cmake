# Writes OUT, a C++ source that defines staticFS: each of FILES (names relative to DIR) as
# "static/<name>" with its bytes, every byte written as a \x escape so any content survives.
set(entries "")
set(arrays "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  set(lines "")
  set(pos 0)
  while(pos LESS hex_len)
    string(SUBSTRING "${hex}" ${pos} 64 chunk)
    string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
    string(APPEND lines "    \"${chunk}\"\n")
    math(EXPR pos "${pos} + 64")
  endwhile()
  string(APPEND arrays "constexpr char file${i}[] =\n${lines};\n")
  string(APPEND entries "    {\"static/${name}\", {file${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the page files by embed.cmake; do not edit.
#include \"internal/httpapi/static/static_files.hpp\"

namespace tallyboard::httpapi {
namespace {
${arrays}
constexpr StaticFile files[] = {
${entries}};
}  // namespace

const std::span<const StaticFile> staticFS = files;

}  // namespace tallyboard::httpapi
")
# Only touch OUT when its text changed, so an unchanged page costs no recompile.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
