# lim_add_gtest(NAME SOURCES src... [LIBS lib...] [TIMEOUT seconds] [HEAVY filter])
#
# One GoogleTest program; every test case becomes its own CTest test with the
# given TIMEOUT, so cases run in parallel. Discovery happens when the tests
# run, not at build time, so sanitizer and cross builds stay simple.
#
# HEAVY is a GoogleTest filter (patterns joined by ':') of the cases that keep
# a processor busy for most of their run (floods, millions of frames). Each of
# them counts as LIM_HEAVY_TEST_PROCESSORS of ctest's parallel jobs: with the
# 12 jobs that scripts/test.sh runs on two cores that is one core, so two of
# them at most run at once there, beside the cases that wait on timers and
# sockets, which keep their slots.
set(LIM_HEAVY_TEST_PROCESSORS 6 CACHE STRING "ctest jobs that one processor-bound test case counts as")

function(lim_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;HEAVY" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  elseif(ARG_HEAVY)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "${ARG_HEAVY}"
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                                    PROCESSORS ${LIM_HEAVY_TEST_PROCESSORS})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "-${ARG_HEAVY}"
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
