# Shared helpers for the project's targets.

set(TOVEK_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Warnings as errors: on in the build scripts/build makes (for the tests and the main job), off by
# default so that another compiler's new warnings do not stop someone else's build.
option(TOVEK_WERROR "Treat compiler warnings as errors" OFF)
if(TOVEK_WERROR)
  list(APPEND TOVEK_WARNINGS -Werror)
endif()

# TOVEK_SANITIZE: "" (none), "address,undefined" or "thread", applied to every target of the tree
# (libraries, tests, test servers, programs), so that a fault is seen wherever it happens.
#   ThreadSanitizer also needs BOOST_ASIO_DISABLE_STD_ATOMIC: Asio's atomic reference counts use a
#   release decrement and a separate acquire fence, which GCC's ThreadSanitizer does not model, so
#   every executor copy freed on another thread would be reported. Suppressions for the uninstrumented
#   libstdc++ are in Tests/tsan.supp.
set(TOVEK_SANITIZE "" CACHE STRING "Sanitizers for the whole tree: address,undefined or thread")
if(TOVEK_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # GCC 12 under ASan inlines Asio's coroutine-frame allocator far enough to pair its recycling
  # operator new with the frame's sized delete and call them mismatched; they are not.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
elseif(NOT TOVEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVEK_SANITIZE must be empty, address,undefined or thread (not ${TOVEK_SANITIZE})")
endif()

# Debug information is most of a build's size, since every test program links the libraries it
# uses whole: GCC writes it compressed, and a sanitizer build keeps only what a report's stack
# needs (functions and line tables), so that the four builds of a test run fit a modest disk.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-gz)
  add_link_options(-gz)
  if(NOT TOVEK_SANITIZE STREQUAL "")
    add_compile_options(-g1)
  endif()
endif()

# tovek_library(NAME [EXCLUDE regex] DEPS ...): a static library of every .cpp/.c below the
# calling folder. Includes are rooted at Sources/, so code writes
# #include "Platform/Runtime/Task.hpp".
function(tovek_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
    target_compile_options(${name} PRIVATE ${TOVEK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tovek_test(NAME SOURCES ... DEPS ... LABELS ... [TIMEOUT s]): one GoogleTest
# program; every TEST becomes its own CTest test carrying the labels.
function(tovek_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVEK_WARNINGS})
  # Shared test helpers: #include "Support/ThrownCode.hpp".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # gtest_discover_tests flattens list-valued PROPERTIES (a second label would
  # swallow the TIMEOUT), so the labels and time-out are set on the discovered
  # tests by a file CTest includes after the discovery's own.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# tovek_test_properties(NAME PROPERTY VALUE ...): further properties of every test that tovek_test discovered in
# NAME (a resource lock, a fixture), set after its labels and time-out. Values are single words.
function(tovek_test_properties name)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_more_properties.cmake)
  list(JOIN ARGN " " pairs)
  file(WRITE ${props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ${pairs})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# tovek_test_glob(NAME GLOB pattern DEPS ... LABELS ...): tovek_test over the
# files matching a glob below the calling folder.
function(tovek_test_glob name)
  cmake_parse_arguments(ARG "" "GLOB;TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GLOB})
  if(ARG_TIMEOUT)
    tovek_test(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  else()
    tovek_test(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS})
  endif()
endfunction()
