# Checks what a release install holds: `cmake --install` of the build into a fresh PREFIX yields
# exactly bin/tamberlow and share/tamberlow/ThirdPartyNotices.txt (no test program beside
# them), and the installed executable carries no trace of the window automation, which only the
# test window program links.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P ReleaseCheck.cmake
foreach(var BUILD_DIR PREFIX)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "ReleaseCheck.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE installed
  OUTPUT_VARIABLE install_log
  ERROR_VARIABLE install_log)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install into ${PREFIX} failed (${installed}):\n${install_log}")
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT entries)
set(expected bin bin/tamberlow share share/tamberlow share/tamberlow/ThirdPartyNotices.txt)
if(NOT entries STREQUAL expected)
  string(REPLACE ";" "\n  " got "${entries}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "the install holds\n  ${got}\nand should hold exactly\n  ${want}")
endif()

set(executable "${PREFIX}/bin/tamberlow")
if(IS_SYMLINK "${executable}" OR IS_DIRECTORY "${executable}")
  message(FATAL_ERROR "bin/tamberlow is not a regular file")
endif()
file(STRINGS "${executable}" automation REGEX "automation-started")
if(automation)
  message(FATAL_ERROR "the installed tamberlow holds the window automation hook: ${automation}")
endif()
file(SIZE "${PREFIX}/share/tamberlow/ThirdPartyNotices.txt" notices_size)
if(notices_size EQUAL 0)
  message(FATAL_ERROR "the installed ThirdPartyNotices.txt is empty")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "release install: bin/tamberlow and share/tamberlow/ThirdPartyNotices.txt only")
