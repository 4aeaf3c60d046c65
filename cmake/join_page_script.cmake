# Run by the page's script target (cmake -P): writes OUTPUT as the files of
# PIECES end to end, byte for byte, with nothing added.
if(NOT OUTPUT OR NOT PIECES)
  message(FATAL_ERROR "join_page_script.cmake needs OUTPUT and PIECES")
endif()
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
# Several targets may list the joined file, so make may run this script
# twice at once: each writes a temporary file of its own and puts it in
# place with a rename, which readers never see half-written. An unchanged
# result keeps its bytes and is only marked newer than its pieces, so
# what embeds it finds nothing to rewrite and nothing recompiles.
string(RANDOM LENGTH 12 tag)
set(tmp "${OUTPUT}.${tag}.tmp")
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${PIECES}
  OUTPUT_FILE ${tmp} RESULT_VARIABLE joined)
if(NOT joined EQUAL 0)
  file(REMOVE ${tmp})
  message(FATAL_ERROR "joining the page's script failed")
endif()
set(same 1)
if(EXISTS ${OUTPUT})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${tmp} ${OUTPUT}
    RESULT_VARIABLE same)
endif()
if(same EQUAL 0)
  file(REMOVE ${tmp})
  file(TOUCH_NOCREATE ${OUTPUT})
else()
  file(RENAME ${tmp} ${OUTPUT})
endif()
