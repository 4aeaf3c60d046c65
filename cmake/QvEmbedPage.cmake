# qv_embed_page(<output.cpp> <function> <folder>)
#   Turns the files of <folder> (html, js, css, svg, png, at any depth) into
#   a C++ source defining qv::shell::<function>(), the PageFiles table the
#   window serves from memory. Regenerated whenever a file of the folder
#   changes, or one is added (CONFIGURE_DEPENDS). An empty or missing folder
#   gives an empty table.
function(qv_embed_page output function folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${folder}/*.html ${folder}/*.js ${folder}/*.css ${folder}/*.svg ${folder}/*.png)
  list(SORT files)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} -DFOLDER=${folder}
      "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
  # Data only, and each such file names its tables alike: never batched
  # with other sources.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
