# qv_library(<target> <alias> [RECURSE] [DEPS <public>...] [PRIVATE_DEPS <private>...])
#
# One layer as a static library made of every .cpp in its folder (all
# subfolders with RECURSE); the *_test.cpp files beside the modules form one
# unit-test binary, <target>_tests. New modules therefore need no edit here.
# A folder with no sources yet defines no target.
function(qv_library target alias)
  cmake_parse_arguments(L "RECURSE" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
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
  if(tests)
    qv_add_test(${target}_tests LABELS unit
      SOURCES ${tests}
      LIBS ${target} ${L_DEPS} ${L_PRIVATE_DEPS})
  endif()
endfunction()
