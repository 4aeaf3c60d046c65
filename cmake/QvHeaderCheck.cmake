# qv_check_headers(<target> [RECURSE] [EXCLUDE <subfolder>...])
#
# Every header (*.hpp) in the calling folder (all subfolders with RECURSE)
# must compile on its own, and all of them must compile together. One
# generated source per header includes it (twice, so a missing include guard
# shows too), and one more includes every header of the folder; all of them
# build as an object library <target>_headers in the normal build, with the
# include paths and dependencies of <target>. Headers are found by file
# name, so a new header is checked with no edit here; headers of test
# helpers (a name containing "test") are left out.
function(qv_check_headers target)
  # Whether a header stands alone does not depend on the sanitizers, and the
  # check costs minutes of compiling: the plain build makes it, the
  # sanitizer builds leave it out.
  if(QV_SANITIZE OR QV_TSAN)
    return()
  endif()
  cmake_parse_arguments(H "RECURSE" "" "EXCLUDE" ${ARGN})
  if(H_RECURSE)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  else()
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  endif()
  # Test helpers (test_support.hpp and the like) are not public headers:
  # they include the test fixtures and GoogleTest, which only test binaries see.
  list(FILTER headers EXCLUDE REGEX "/[^/]*test[^/]*\\.hpp$")
  foreach(sub IN LISTS H_EXCLUDE)
    list(FILTER headers EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  if(NOT headers)
    return()
  endif()
  list(SORT headers)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/header_check)
  set(sources)
  set(together "// Generated: every header of the folder in one translation unit.\n")
  foreach(header ${headers})
    # The path as code includes it: from libs/ or from src/.
    file(RELATIVE_PATH include ${PROJECT_SOURCE_DIR}/libs ${header})
    if(include MATCHES "^\\.\\./")
      file(RELATIVE_PATH include ${PROJECT_SOURCE_DIR}/src ${header})
    endif()
    string(REPLACE "/" "__" stem ${include})
    string(REGEX REPLACE "\\.hpp$" "" stem ${stem})
    file(CONFIGURE OUTPUT ${out}/${stem}.cpp
      CONTENT "// Generated: the header compiles on its own.\n#include \"${include}\"\n#include \"${include}\"\n")
    list(APPEND sources ${out}/${stem}.cpp)
    string(APPEND together "#include \"${include}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out}/all_headers.cpp CONTENT "${together}")
  list(APPEND sources ${out}/all_headers.cpp)

  add_library(${target}_headers OBJECT ${sources})
  target_link_libraries(${target}_headers PRIVATE ${target})
  # Each header on its own: never merged with others into one unit, and no
  # code worth optimising or debugging is made (only whether it compiles).
  set_target_properties(${target}_headers PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target}_headers PRIVATE -O0 -g0)
endfunction()
