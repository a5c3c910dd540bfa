# Writes a C++ source that holds files as byte arrays, for a program that must carry them inside
# itself (the status page of the web listener).
# Usage: cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DENTRIES="<path>|<content type>|<file>^..." -P EmbedFiles.cmake
# Every file is UTF-8 text. (Entries apart by "^": a list's ";" would not survive the command line of a build step)
string(REPLACE "^" ";" ENTRIES "${ENTRIES}")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS ENTRIES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 request_path)
  list(GET parts 1 content_type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kAsset${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${request_path}\", \"${content_type}; charset=utf-8\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/EmbedFiles.cmake from the files of web/page/; not to be edited.
#include \"web/server/PageAssets.h\"

#include <iterator>

namespace ${NAMESPACE} {
namespace {
${body}
const TPageAsset kAssets[] = {
${table}};
}  // namespace

const TPageAsset* FindPageAsset(std::string_view pPath) {
  for (const TPageAsset& asset : kAssets)
    if (asset.path == pPath) return &asset;
  return nullptr;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
