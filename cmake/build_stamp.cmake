# The build's moment, for the version banner's age (run with -P at build
# time, before the application library is compiled).
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P build_stamp.cmake
#
# The moment is the source's, never the clock's at build time, so two builds
# of one source say the same age:
#   1. SOURCE_DATE_EPOCH when it is set (reproducible builds set it; a value
#      that is not a whole number of seconds stops the build);
#   2. else the commit time of HEAD when the tree is a git checkout and git
#      is there;
#   3. else (a tarball without git) the newest modification time of the
#      tree's own files; an archive made by `git archive` carries the commit
#      time on every file, so this is the same moment again.
# The header is rewritten only when the moment changed, so an unchanged
# source rebuilds nothing.
if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "build_stamp.cmake needs SOURCE_DIR and OUTPUT")
endif()

set(moment "")
set(from "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: $ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(moment "$ENV{SOURCE_DATE_EPOCH}")
  set(from "SOURCE_DATE_EPOCH")
endif()

if(moment STREQUAL "")
  find_program(QV_GIT git)
  if(QV_GIT)
    execute_process(
      COMMAND ${QV_GIT} -C ${SOURCE_DIR} log -1 --format=%ct HEAD
      RESULT_VARIABLE git_result
      OUTPUT_VARIABLE git_out
      ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_result EQUAL 0 AND git_out MATCHES "^[0-9]+$")
      set(moment "${git_out}")
      set(from "the commit time of HEAD")
    endif()
  endif()
endif()

if(moment STREQUAL "")
  file(GLOB_RECURSE tree_files LIST_DIRECTORIES false
    ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/cmake/* ${SOURCE_DIR}/libs/*
    ${SOURCE_DIR}/src/* ${SOURCE_DIR}/ui/*)
  set(moment 0)
  foreach(f IN LISTS tree_files)
    file(TIMESTAMP "${f}" t "%s" UTC)
    if(t MATCHES "^[0-9]+$" AND t GREATER moment)
      set(moment "${t}")
    endif()
  endforeach()
  if(moment EQUAL 0)
    message(FATAL_ERROR "build_stamp.cmake: no source files under ${SOURCE_DIR}")
  endif()
  set(from "the newest source file")
endif()

set(content "// Written by cmake/build_stamp.cmake at build time; do not edit.
// From ${from}.
#pragma once
#define QV_BUILD_MOMENT ${moment}LL
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
