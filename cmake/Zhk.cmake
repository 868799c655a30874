# Build rules shared by every component.

set(ZHK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(ZHK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# zhk_library(NAME [STATIC|SHARED|MODULE] SOURCES ... [LIBS ...] [INCLUDES ...])
# The component's folder's parent is an include root, so code writes
# #include "base/types.h" or #include "kernel/kernel.h".
function(zhk_library name kind)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} ${kind} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZHK_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/.. ${A_INCLUDES})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# zhk_program(NAME SOURCES ... [LIBS ...])
function(zhk_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZHK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# The share of the machine a test takes when ctest runs with the resource file of scripts/test.sh
# (twice as many slots of "cpu" as there are cores): a test of real nodes, labelled e2e, mostly waits
# on its processes and the network and takes one slot; any other test computes and takes two. So
# end-to-end programs run two to a core and the others one. A test of real nodes whose outcome hangs
# on the cluster's lease times (a renewal late by two seconds fences its node) is marked ZHK_TIMED and
# takes two slots as well, so that fewer programs share its core. Set once the folder is read, when
# the test's labels are known.
function(zhk_test_resources name)
  get_test_property(${name} LABELS labels)
  get_test_property(${name} ZHK_TIMED timed)
  if("e2e" IN_LIST labels AND NOT timed)
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cpu:1")
  else()
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cpu:2")
  endif()
endfunction()

# A test's definitions that name a file of the build or of the source tree (NAME="$<TARGET_FILE:...>",
# NAME="${CMAKE_SOURCE_DIR}/...") would put the clone's own folder on every one of its compiler command
# lines, and no other clone could reuse its objects from the compiler cache. They are moved into one
# generated source of the program, and NAME stands for a `const char*` declared in a header that each
# of its sources includes first; the program's own sources then compile the same in every clone. Such
# a NAME is a pointer, not a string literal: "..." NAME does not join them, std::string(NAME) + "..."
# does. Done once the folder is read, when the test's definitions are known.
function(zhk_test_paths name)
  get_target_property(definitions ${name} COMPILE_DEFINITIONS)
  if(NOT definitions)
    return()
  endif()
  set(kept)
  set(declarations "// Generated: the files the test ${name} names, defined in paths.cpp beside this header.\n#pragma once\n")
  set(values "// Generated: the files the test ${name} names.\n#include \"paths.h\"\n")
  set(moved FALSE)
  foreach(definition IN LISTS definitions)
    if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(\".*\")$")
      set(macro ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      string(FIND "${value}" "${CMAKE_SOURCE_DIR}" in_source)
      string(FIND "${value}" "${CMAKE_BINARY_DIR}" in_build)
      string(FIND "${value}" "$<TARGET_" target_path)
      if(NOT in_source EQUAL -1 OR NOT in_build EQUAL -1 OR NOT target_path EQUAL -1)
        string(APPEND declarations "extern const char* const zhk_test_path_${macro};\n")
        string(APPEND values "const char* const zhk_test_path_${macro} = ${value};\n")
        list(APPEND kept "${macro}=zhk_test_path_${macro}")
        set(moved TRUE)
        continue()
      endif()
    endif()
    list(APPEND kept "${definition}")
  endforeach()
  if(NOT moved)
    return()
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${name}_paths)
  file(GENERATE OUTPUT ${folder}/paths.h CONTENT "${declarations}")
  file(GENERATE OUTPUT ${folder}/paths.cpp CONTENT "${values}")
  set_target_properties(${name} PROPERTIES COMPILE_DEFINITIONS "${kept}")
  target_sources(${name} PRIVATE ${folder}/paths.cpp)
  target_compile_options(${name} PRIVATE "SHELL:-include ${folder}/paths.h")
endfunction()

# zhk_test_library(NAME SOURCES ... [LIBS ...])
# A static library of test helpers (fixtures, doubles, scripted drivers) that several test programs
# link, so that its sources are compiled once rather than into each program.
function(zhk_test_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  zhk_library(${name} STATIC SOURCES ${A_SOURCES} LIBS ${A_LIBS} GTest::gtest GTest::gmock)
endfunction()

# zhk_test(NAME LABEL label SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest program, registered as one CTest test carrying the component's label.
function(zhk_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "zhk_test(${name}) needs a LABEL")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZHK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pthread)
  add_test(NAME ${name} COMMAND ${name})
  # A fresh build has no record of how long each test ran: its time limit stands for its cost, so
  # that ctest starts the long programs first and the short ones fill the cores at the end.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77
                       COST ${A_TIMEOUT})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zhk_test_resources ${name})")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zhk_test_paths ${name})")
endfunction()

# zhk_fuzz_target(NAME SOURCES ... LIBS ... [INSTRUMENT lib ...])
# A libFuzzer program, built only with ZHK_FUZZ=ON under clang (scripts/fuzz.sh builds and runs every
# target whose name ends in _fuzz). The libraries named by INSTRUMENT get the fuzzer's coverage
# instrumentation too, so that the fuzzer is guided by their branches.
function(zhk_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INSTRUMENT" ${ARGN})
  if(NOT ZHK_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "ZHK_FUZZ needs clang; ${name} is not built")
    return()
  endif()
  set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  foreach(lib IN LISTS A_INSTRUMENT)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZHK_WARNINGS} ${flags})
  target_link_options(${name} PRIVATE ${flags})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()
