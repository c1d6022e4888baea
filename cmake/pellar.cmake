# Shared build helpers.
#
#   pellar_library(name SOURCES a.cpp b.cpp DEPS other_lib ...)
#   pellar_test(name SOURCES a_test.cpp DEPS lib ...)      -> GoogleTest binary, registered with CTest
#   pellar_executable(name SOURCES main.cpp DEPS lib ...)
#
# All C++ targets reuse the precompiled header of pellar_pch (Asio, Beast, Boost.JSON, the
# standard library), so those headers are parsed once per build instead of once per file.
#
# In the sanitizer build, code that only tests run (test files, the development control plane, the
# stand-ins) is compiled without optimisation: it halves the compile time of the heaviest files,
# and the product's libraries, which the tests exercise, stay optimised. Such targets reuse a second
# precompiled header built with the same flags.

add_library(pellar_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_precompile_headers(pellar_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
target_link_libraries(pellar_pch PUBLIC Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

if(PELLAR_SANITIZE)
  add_library(pellar_pch_dev STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_compile_options(pellar_pch_dev PRIVATE -O0)
  target_precompile_headers(pellar_pch_dev PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
  target_link_libraries(pellar_pch_dev PUBLIC pellar_pch)
endif()

# Test-only code: unoptimised in the sanitizer build (see above).
function(pellar_dev_code name)
  if(PELLAR_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
    set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM pellar_pch_dev)
    add_dependencies(${name} pellar_pch_dev)
  endif()
endfunction()

function(pellar_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_precompile_headers(${name} REUSE_FROM pellar_pch)
  target_link_libraries(${name} PUBLIC pellar_pch ${A_DEPS})
endfunction()

# DEV marks a program that only tests and development use.
function(pellar_executable name)
  cmake_parse_arguments(A "DEV" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_precompile_headers(${name} REUSE_FROM pellar_pch)
  target_link_libraries(${name} PRIVATE pellar_pch ${A_DEPS})
  if(A_DEV)
    pellar_dev_code(${name})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(pellar_test name)
  if(NOT PELLAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_precompile_headers(${name} REUSE_FROM pellar_pch)
  target_link_libraries(${name} PRIVATE pellar_pch ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  pellar_dev_code(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "PELLAR_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()
