# Turns the web page's files (every file in INPUT_DIR) into a C++ source that
# defines kWebAssets (see web_assets.h), so that the page is part of the
# program.
#   cmake -DOUTPUT=<file.cpp> -DINPUT_DIR=<folder> -P embed_web_assets.cmake
file(GLOB INPUTS LIST_DIRECTORIES false "${INPUT_DIR}/*")
list(SORT INPUTS)
set(entries "")
set(arrays "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  get_filename_component(extension "${input}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "No media type is known for ${input}")
  endif()
  file(READ "${input}" bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char kAsset${index}[] = {${bytes}0};\n")
  string(APPEND entries
    "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(kAsset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
  "// Generated from cli/web/ by cli/embed_web_assets.cmake.\n"
  "#include \"web_assets.h\"\n\n"
  "namespace strandway::cli {\n"
  "namespace {\n\n"
  "${arrays}\n"
  "}  // namespace\n\n"
  "const WebAsset kWebAssets[] = {\n${entries}};\n"
  "const size_t kWebAssetCount = ${index};\n\n"
  "}  // namespace strandway::cli\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
