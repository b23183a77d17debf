# Checks what a release install holds: `cmake --install` of the build into a fresh PREFIX yields
# exactly bin/tamberlow, share/tamberlow/ThirdPartyNotices.txt, the desktop entry (valid under
# desktop-file-validate) and the application icon (scalable SVG, 48 and 256 px PNGs), with no
# test program beside them, and the installed executable carries no trace of the window
# automation, which only the test window program links.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P ReleaseCheck.cmake
cmake_minimum_required(VERSION 3.25)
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
set(app_id app.tamberlow.Tamberlow)
set(icons share/icons/hicolor)
set(expected bin bin/tamberlow share share/applications share/applications/${app_id}.desktop
  share/icons ${icons}
  ${icons}/256x256 ${icons}/256x256/apps ${icons}/256x256/apps/${app_id}.png
  ${icons}/48x48 ${icons}/48x48/apps ${icons}/48x48/apps/${app_id}.png
  ${icons}/scalable ${icons}/scalable/apps ${icons}/scalable/apps/${app_id}.svg
  share/tamberlow share/tamberlow/ThirdPartyNotices.txt)
list(SORT expected)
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

# The desktop entry: valid, naming the installed executable and icon, and the window's WM_CLASS.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
set(entry "${PREFIX}/share/applications/${app_id}.desktop")
execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${entry}"
  RESULT_VARIABLE valid OUTPUT_VARIABLE validate_log ERROR_VARIABLE validate_log)
if(NOT valid EQUAL 0 OR NOT validate_log STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate ${entry} (${valid}):\n${validate_log}")
endif()
file(STRINGS "${entry}" entry_lines)
foreach(line IN ITEMS "Exec=tamberlow" "Icon=${app_id}" "StartupWMClass=Tamberlow")
  if(NOT line IN_LIST entry_lines)
    message(FATAL_ERROR "the desktop entry has no line ${line}")
  endif()
endforeach()

# The icon: PNGs of their sizes (the width and height in the IHDR header), and an SVG.
foreach(size IN ITEMS 48 256)
  set(png "${PREFIX}/${icons}/${size}x${size}/apps/${app_id}.png")
  file(READ "${png}" header LIMIT 24 HEX)
  math(EXPR hex_size "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" hex_size "${hex_size}")
  string(LENGTH "${hex_size}" hex_length)
  math(EXPR pad "8 - ${hex_length}")
  string(REPEAT "0" ${pad} zeros)
  set(want "89504e470d0a1a0a0000000d49484452${zeros}${hex_size}${zeros}${hex_size}")
  if(NOT header STREQUAL want)
    message(FATAL_ERROR "${png} is not a ${size} by ${size} PNG (header ${header})")
  endif()
endforeach()
file(STRINGS "${PREFIX}/${icons}/scalable/apps/${app_id}.svg" svg REGEX "<svg ")
if(NOT svg)
  message(FATAL_ERROR "the scalable icon is not an SVG")
endif()

file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "release install: bin/tamberlow, the notices, the desktop entry and the icon only")
