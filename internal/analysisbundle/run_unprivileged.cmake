# Runs a test binary's filtered tests as an unprivileged user. As root the binary is copied to
# a fresh folder every user can reach and started through setpriv as nobody; as anyone else it
# runs as it is. Skipped tests count as a failure: these tests must really run.
#   cmake -DSETPRIV=... -DPROGRAM=... -DFILTER=... -P run_unprivileged.cmake
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ENV{TMPDIR} /tmp)
if(uid STREQUAL "0")
  string(RANDOM LENGTH 12 ALPHABET 0123456789abcdef suffix)
  set(dir /tmp/tamberlow-unprivileged-${suffix})
  file(MAKE_DIRECTORY ${dir})
  file(CHMOD ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(COPY ${PROGRAM} DESTINATION ${dir} FILE_PERMISSIONS OWNER_READ OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  get_filename_component(name ${PROGRAM} NAME)
  execute_process(
    COMMAND ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups -- ${dir}/${name}
      --gtest_filter=${FILTER}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(REMOVE_RECURSE ${dir})
else()
  execute_process(COMMAND ${PROGRAM} --gtest_filter=${FILTER}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
endif()
message("${out}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "unprivileged tests failed (${result})")
endif()
if(out MATCHES "SKIPPED" OR NOT out MATCHES "PASSED")
  message(FATAL_ERROR "unprivileged tests did not run")
endif()
