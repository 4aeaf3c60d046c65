# qv_library(<target> <alias> [RECURSE] [DEPS <public>...] [PRIVATE_DEPS <private>...]
#            [EXCLUDE <subfolder>...])
#
# One layer as a static library made of every .cpp in its folder (all
# subfolders with RECURSE); new modules therefore need no edit here. A folder
# with no sources yet defines no target; EXCLUDE leaves out subfolders that
# build on their own (the window shell). Its headers are checked to compile
# alone and together (cmake/QvHeaderCheck.cmake). The tests beside the
# modules form one binary per tier, by file name (one ctest entry each; the
# keyring tier's cases one entry each, every case in a keyring of its own):
#   name_test.cpp          <target>_tests          unit         (pure)
#   name_fixture_test.cpp  <target>_fixture_tests  fixture      (fake programs, loopback servers)
#   name_offline_test.cpp  <target>_offline_tests  tor-offline  (the real tor, no network)
#   name_privnet_test.cpp  <target>_privnet_tests  tor-privnet  (a private Tor network;
#                          one ctest entry run by tests/privnet/privnet.sh)
#   name_keyring_test.cpp  <target>_keyring_tests  keyring      (a real Secret Service:
#                          each case runs inside tests/keyring/with_keyring.sh)
#   name_race_test.cpp     <target>_race_tests     race         (threads against each
#                          other; also run under ThreadSanitizer, where a data race
#                          fails the test)
# A folder's CMakeLists.txt adds what a tier needs (helper programs, its own
# main) to these targets after the call, guarded by if(TARGET ...).
function(qv_library target alias)
  cmake_parse_arguments(L "RECURSE" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(sub IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  add_library(${alias} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(L_RECURSE)
    qv_check_headers(${target} RECURSE EXCLUDE ${L_EXCLUDE})
  else()
    qv_check_headers(${target})
  endif()

  foreach(tier "fixture;fixture" "offline;tor-offline" "privnet;tor-privnet" "keyring;keyring"
               "race;race")
    list(GET tier 0 suffix)
    list(GET tier 1 label)
    set(tier_tests ${tests})
    list(FILTER tier_tests INCLUDE REGEX "_${suffix}_test\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_${suffix}_test\\.cpp$")
    if(tier_tests AND suffix STREQUAL "privnet")
      qv_add_privnet_test(${target}_${suffix}_tests
        SOURCES ${tier_tests}
        LIBS ${target} ${L_DEPS} ${L_PRIVATE_DEPS})
    elseif(tier_tests AND suffix STREQUAL "keyring")
      qv_add_test(${target}_${suffix}_tests LABELS ${label} EACH_CASE
        SOURCES ${tier_tests}
        LIBS ${target} ${L_DEPS} ${L_PRIVATE_DEPS}
        EXECUTOR ${PROJECT_SOURCE_DIR}/tests/keyring/with_keyring.sh)
    elseif(tier_tests)
      qv_add_test(${target}_${suffix}_tests LABELS ${label}
        SOURCES ${tier_tests}
        LIBS ${target} ${L_DEPS} ${L_PRIVATE_DEPS})
    endif()
  endforeach()
  if(tests)
    qv_add_test(${target}_tests LABELS unit
      SOURCES ${tests}
      LIBS ${target} ${L_DEPS} ${L_PRIVATE_DEPS})
  endif()
endfunction()
