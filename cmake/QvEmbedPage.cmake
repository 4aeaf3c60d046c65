# qv_embed_page(<output.cpp> <function> <folder>
#               [EXCEPT <subfolder>...] [ADD <name> <file> [<target>]])
#   Turns the files of <folder> (html, js, css, svg, png, at any depth) into
#   a C++ source defining qv::shell::<function>(), the PageFiles table the
#   window serves from memory, each under "/" and its path in <folder>.
#   Regenerated whenever a file of the folder changes, or one is added
#   (CONFIGURE_DEPENDS). An empty or missing folder gives an empty table.
#
#   EXCEPT leaves out the files under <folder>/<subfolder> (sources the
#   build turns into a served file, never served themselves). ADD serves
#   <file>, made by the build, as "/<name>"; <target> is the custom target
#   that makes it, built first.
function(qv_embed_page output function folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "EXCEPT;ADD")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${folder}/*.html ${folder}/*.js ${folder}/*.css ${folder}/*.svg ${folder}/*.png)
  set(keys "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${folder} ${f})
    set(left_out FALSE)
    foreach(sub IN LISTS arg_EXCEPT)
      string(FIND "${rel}" "${sub}/" at)
      if(at EQUAL 0)
        set(left_out TRUE)
      endif()
    endforeach()
    if(NOT left_out)
      list(APPEND keys "/${rel}")
      set(file_of_/${rel} ${f})
    endif()
  endforeach()
  set(made_by "")
  if(arg_ADD)
    list(LENGTH arg_ADD n)
    if(n LESS 2 OR n GREATER 3)
      message(FATAL_ERROR "qv_embed_page: ADD takes <name> <file> [<target>]")
    endif()
    list(GET arg_ADD 0 name)
    list(GET arg_ADD 1 made)
    if("/${name}" IN_LIST keys)
      message(FATAL_ERROR "qv_embed_page: ${folder}/${name} would be served twice")
    endif()
    list(APPEND keys "/${name}")
    set(file_of_/${name} ${made})
    if(n EQUAL 3)
      list(GET arg_ADD 2 made_by)
    endif()
  endif()
  # The table in the order of its keys, whatever folder a file comes from.
  list(SORT keys)
  set(ordered "")
  foreach(k IN LISTS keys)
    list(APPEND ordered ${file_of_${k}})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} -DFROM=${folder}
      "-DKEYS=${keys}" "-DFILES=${ordered}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    DEPENDS ${ordered} ${made_by} ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
  # Data only, and each such file names its tables alike: never batched
  # with other sources.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
