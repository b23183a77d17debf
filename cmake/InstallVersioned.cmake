# Installs the build into PREFIX as a managed install lays it out: `cmake --install` (stripped)
# into PREFIX/versions/BUILD_NUMBER and PREFIX/current a link to versions/BUILD_NUMBER.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBUILD_NUMBER=... -P InstallVersioned.cmake
foreach(var BUILD_DIR PREFIX BUILD_NUMBER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "InstallVersioned.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}/versions/${BUILD_NUMBER}"
    --strip
  RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install into ${PREFIX} failed: ${installed}")
endif()
if(NOT EXISTS "${PREFIX}/versions/${BUILD_NUMBER}/bin/tamberlow")
  message(FATAL_ERROR "the install holds no bin/tamberlow")
endif()
file(CREATE_LINK "versions/${BUILD_NUMBER}" "${PREFIX}/current" SYMBOLIC)
