# Test helpers shared by every folder.
#
# qv_add_test(<name> LABELS <label>... SOURCES <file>... LIBS <target>...
#             [EACH_CASE] [EXECUTOR <program>])
#   One GoogleTest binary, carrying the given labels (unit, fixture,
#   tor-offline, tor-privnet, keyring, page, shell, race). The binary is one
#   ctest entry that runs all its cases in one process, printing only the
#   failures: a process of its own for each of the thousand cases cost more
#   than the cases themselves (start-up, and under the sanitizers their
#   set-up and leak check). Run one case with
#   `<binary> --gtest_filter=Suite.Case`. With EACH_CASE every case becomes
#   its own ctest entry instead, for binaries of few long cases that gain
#   from running side by side (whole instances) or that need a fresh
#   executor each (the keyring tier). The ThreadSanitizer build (QV_TSAN)
#   makes only the binaries labelled race: the concurrency tests, which it
#   exists to run. With EXECUTOR, the binary (and with EACH_CASE the listing
#   and every case) runs as "<program> <binary> <args>" (the keyring tier's
#   private Secret Service).
# QV_TESTS off (the `run` preset, for `make run`) makes the libraries and
# the program alone: no test binary is defined, so neither GoogleTest nor
# any test tool has to be on the machine.
option(QV_TESTS "Build the tests" ON)
enable_testing()
if(QV_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qv_test_code_options(<target>)
#   How the tests' own code is compiled. Its speed does not matter and its
#   units are the heaviest of the build (GoogleTest's macros, one function
#   per case), so the plain build makes it unoptimised; the code under test
#   stays in the libraries, built as the product is. Under the sanitizers the
#   tests' own frames and arithmetic are left unchecked (no stack
#   instrumentation, no UndefinedBehaviorSanitizer), which more than halves
#   those units; every library source, where the faults are looked for, is
#   checked in full, and heap accesses are checked wherever they are made.
function(qv_test_code_options target)
  if(QV_SANITIZE)
    target_compile_options(${target} PRIVATE --param=asan-stack=0 -fno-sanitize=undefined)
  elseif(NOT QV_TSAN AND NOT QV_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

function(qv_add_test name)
  cmake_parse_arguments(T "EACH_CASE" "EXECUTOR" "LABELS;SOURCES;LIBS" ${ARGN})
  if(QV_FUZZ OR NOT QV_TESTS)
    return()  # the fuzz build makes only the libraries and the fuzzers
  endif()
  if(NOT T_LABELS)
    message(FATAL_ERROR "qv_add_test(${name}): every test needs a label")
  endif()
  if(QV_TSAN AND NOT "race" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  qv_test_code_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Shared test helpers are included as "tests/fixtures/...".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT T_EACH_CASE)
    add_test(NAME ${name} COMMAND ${T_EXECUTOR} $<TARGET_FILE:${name}> --gtest_brief=1
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 900)
    return()
  endif()
  if(T_EXECUTOR)
    # Read by gtest_discover_tests for both the listing and the runs.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${T_EXECUTOR})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}")
endfunction()

# qv_add_privnet_test(<name> SOURCES <file>... LIBS <target>...)
#   One GoogleTest binary for the tor-privnet tier, run as a single ctest
#   entry inside the private Tor network of tests/privnet/privnet.sh (with
#   the test relay behind its onion service, and an obfs4 bridge): the
#   network comes up once for all the binary's cases, and the harness stops
#   everything at its time limit.
function(qv_add_privnet_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  # Once per CI run, in the plain build: the network takes half a minute to
  # come up, and what the tier adds (real tor between the instances) is not
  # what the sanitizers look at.
  if(QV_FUZZ OR QV_TSAN OR QV_SANITIZE OR NOT QV_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fixtures/privnet_main.cpp)
  qv_test_code_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(${name} qv_test_relay)
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/privnet/privnet.sh --time-limit 240
      --service $<TARGET_FILE:qv_test_relay> --obfs4-bridge -- $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS tor-privnet TIMEOUT 300)
endfunction()
