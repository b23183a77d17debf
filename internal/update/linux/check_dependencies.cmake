# Fails when anything outside internal/update/linux includes the headers of libcurl, libarchive or
# libxml2, or names those libraries in a build file: the updater keeps them to itself (libxml2 is
# also the copy WebKitGTK loads, and its global settings are WebKitGTK's).
#   cmake -DROOT=<source folder> -P check_dependencies.cmake
set(own "${ROOT}/internal/update/linux/")
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  "${ROOT}/internal/*.h" "${ROOT}/internal/*.cpp" "${ROOT}/app/*.h" "${ROOT}/app/*.cpp"
  "${ROOT}/testing/*.h" "${ROOT}/testing/*.cpp" "${ROOT}/bench/*.h" "${ROOT}/bench/*.cpp")
file(GLOB_RECURSE builds LIST_DIRECTORIES false
  "${ROOT}/CMakeLists.txt" "${ROOT}/*/CMakeLists.txt" "${ROOT}/*.cmake")
set(found "")
foreach(file IN LISTS sources)
  if(file MATCHES "/node_modules/" OR file MATCHES "^${ROOT}/build")
    continue()
  endif()
  string(FIND "${file}" "${own}" at)
  if(at EQUAL 0)
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "#[ \t]*include[ \t]*[<\"](curl/|archive\\.h|archive_entry\\.h|libxml/)")
  if(lines)
    list(APPEND found "${file}: ${lines}")
  endif()
endforeach()
foreach(file IN LISTS builds)
  if(file MATCHES "/node_modules/" OR file MATCHES "^${ROOT}/build" OR
     file STREQUAL "${own}CMakeLists.txt" OR file STREQUAL "${own}check_dependencies.cmake")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "(PkgConfig::(CURL|LIBARCHIVE|LIBXML2)|CURL::libcurl|LibArchive::|LibXml2::|libcurl|libarchive|libxml-2\\.0|-lcurl|-larchive|-lxml2)")
  if(lines)
    list(APPEND found "${file}: ${lines}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "only internal/update/linux may use libcurl, libarchive and libxml2:\n${text}")
endif()
message("libcurl, libarchive and libxml2 are used by internal/update/linux alone")
