# Helpers shared by the test, benchmark and fuzz folders.
include(GNUInstallDirs)

# pathlark_add_gtest(NAME SOURCES src... [LIBS lib...] [NET] [HELPER [TESTPROG target]] [CHILD]
#                   [LABELS l...] [RESOURCE_LOCK r...] [TIMEOUT s])
# One GoogleTest executable; its tests are listed when ctest runs. NET marks tests that use the
# shared namespace topology of tests/net: ctest brings it up before them and down after.
# HELPER: the tests start the real pathlark2helper (tests/helper/HelperProcess.h), whose
# configuration allow-lists TESTPROG (/bin/true when not given); they are left out of a build
# without the helper. CHILD: the executable has its own main() and re-runs its tests in a
# child process inside a namespace (tests/net/childtest.h); leak checking is off there.
function(pathlark_add_gtest name)
  cmake_parse_arguments(T "NET;HELPER;CHILD" "TIMEOUT;TESTPROG" "SOURCES;LIBS;LABELS;RESOURCE_LOCK"
                        ${ARGN})
  # The ThreadSanitizer build keeps only the tests labelled "tsan".
  if(PATHLARK_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  if(T_HELPER AND NOT TARGET pathlark2helper)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY PATHLARK_TEST_TARGETS ${name})
  if(T_CHILD)
    target_link_libraries(${name} PRIVATE ${T_LIBS} testnet_child GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} testnet GTest::gtest GTest::gmock
                          GTest::gtest_main)
  endif()
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/net/sanitizer_options.cpp)
  if(T_HELPER)
    set(testprog /bin/true)
    if(T_TESTPROG)
      set(testprog $<TARGET_FILE:${T_TESTPROG}>)
      add_dependencies(${name} ${T_TESTPROG})
    endif()
    add_dependencies(${name} pathlark2helper)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/helper)
    target_compile_definitions(${name} PRIVATE
      PATHLARK_HELPER_BIN="$<TARGET_FILE:pathlark2helper>" PATHLARK_HELPER_TESTPROG="${testprog}")
  endif()
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  list(APPEND props TIMEOUT ${T_TIMEOUT})
  if(T_NET)
    list(APPEND props FIXTURES_REQUIRED testnet)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  # Discovered tests take one environment entry (a list would lose all but its first); the
  # sanitizer options are compiled in instead.
  list(APPEND props ENVIRONMENT "PATHLARK_TESTNET_STATE=${CMAKE_BINARY_DIR}/testnet.state")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# pathlark_add_bench(NAME SOURCES src... [LIBS lib...]): built always, run on demand.
function(pathlark_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# pathlark_add_fuzz(NAME SOURCES src... [LIBS lib...]): a libFuzzer target; CI runs each briefly.
function(pathlark_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY PATHLARK_FUZZ_TARGETS ${name})
endfunction()
