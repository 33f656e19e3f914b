# lim_add_gtest(NAME SOURCES src... [LIBS lib...] [TIMEOUT seconds])
#
# One GoogleTest program; every test case becomes its own CTest test with the
# given TIMEOUT, so cases run in parallel. Discovery happens when the tests
# run, not at build time, so sanitizer and cross builds stay simple.
function(lim_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
