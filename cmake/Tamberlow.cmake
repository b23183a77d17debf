# Helpers shared by every component's CMakeLists.txt.

# Every configuration treats every warning as an error. The few false positives of GCC 12's
# optimiser are suppressed where they arise, each with the compiler bug it is.
set(TAMBERLOW_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Precompiled headers: the JSON and formatting libraries are heavy, so every library target
# reuses one precompiled header, and every test target another that adds GoogleTest.
add_library(tamberlow_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(tamberlow_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tamberlow_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
target_compile_options(tamberlow_pch PRIVATE ${TAMBERLOW_WARNINGS})
target_precompile_headers(tamberlow_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <map> <memory>
  <optional> <expected> <functional> <mutex> <condition_variable> <chrono> <tuple>)

add_library(tamberlow_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(tamberlow_test_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tamberlow_test_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json
  GTest::gmock Threads::Threads)
target_compile_options(tamberlow_test_pch PRIVATE ${TAMBERLOW_WARNINGS})
target_precompile_headers(tamberlow_test_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h> <string> <string_view>
  <vector> <map> <memory> <optional> <expected> <functional> <mutex> <condition_variable>
  <chrono> <tuple>)

# tamberlow_library(name SOURCES ... DEPS ...)
function(tamberlow_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} fmt::fmt nlohmann_json::nlohmann_json
    Threads::Threads)
  target_compile_options(${name} PRIVATE ${TAMBERLOW_WARNINGS})
  target_precompile_headers(${name} REUSE_FROM tamberlow_pch)
endfunction()

# tamberlow_test(name SOURCES ... DEPS ... [LABELS ...])
# One test binary per component, registered with CTest under its own name.
function(tamberlow_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gmock_main
    fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(${name} PRIVATE ${TAMBERLOW_WARNINGS})
  target_precompile_headers(${name} REUSE_FROM tamberlow_test_pch)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # Sanitized code, and every sanitized child a test starts, runs several times slower.
  if(TAMBERLOW_ASAN OR TAMBERLOW_TSAN)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 5")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tamberlow_embed_text(OUTPUT out.cpp NAMESPACE ns FUNCTION fn BASE dir FILES ...)
# Generates a source file defining `std::span<const base::EmbeddedFile> ns::fn()` that holds
# the files' bytes, named by their paths relative to BASE, sorted by name.
function(tamberlow_embed_text)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${ARG_OUTPUT} -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION}
      -DBASE=${ARG_BASE} "-DFILES=${ARG_FILES}"
      -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${ARG_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
endfunction()

# tamberlow_embed_folder(TARGET name NAMESPACE ns FUNCTION fn DIR folder DEPENDS ...)
# Makes a static library `name` defining `std::span<const base::EmbeddedFile> ns::fn()` with
# every file under DIR (names relative to DIR, "/"-separated, sorted). The bytes are pulled in
# by the assembler (.incbin), so large folders cost no compiler time. DEPENDS names what
# produces or changes the folder's files (the files themselves or a build stamp).
function(tamberlow_embed_folder)
  cmake_parse_arguments(ARG "" "TARGET;NAMESPACE;FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_embedded)
  add_custom_command(
    OUTPUT ${prefix}.s ${prefix}.cpp
    COMMAND ${CMAKE_COMMAND}
      -DDIR=${ARG_DIR} -DPREFIX=${prefix} -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION}
      -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${ARG_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${prefix}.s ${prefix}.cpp)
  target_include_directories(${ARG_TARGET} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_TARGET} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAMBERLOW_WARNINGS}>)
endfunction()

# tamberlow_sanitizer_options()
# In a sanitizer build, links the sanitizers' default options (cmake/sanitizer_options.cpp: a
# log file per process in TAMBERLOW_SANITIZER_LOG_DIR) into every executable of the project.
# Called once, after every folder was added.
function(tamberlow_sanitizer_options)
  add_library(tamberlow_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  target_compile_definitions(tamberlow_sanitizer_options PRIVATE
    TAMBERLOW_SANITIZER_LOG_DIR="${TAMBERLOW_SANITIZER_LOG_DIR}")
  target_compile_options(tamberlow_sanitizer_options PRIVATE ${TAMBERLOW_WARNINGS})
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:tamberlow_sanitizer_options>)
      endif()
    endforeach()
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
  endwhile()
endfunction()
