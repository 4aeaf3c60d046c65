# The page's script. The window serves one app.js; it is written as the
# files of ui/app/, one per screen, which the build joins end to end, in
# the order below and with nothing between them, into <build>/ui/app.js
# (QV_PAGE_SCRIPT). Whatever embeds the product's page embeds that file as
# /app.js and never the pieces (qv_embed_product_page), so the policy's
# script hash is the joined file's; the page's node tests load the same
# file.
#
# A new screen file goes into this list at the place its code belongs in
# app.js: configuring stops while a script of ui/app/ is missing from the
# list or the list names a file that is not there.
set(QV_PAGE_SCRIPT_DIR ${PROJECT_SOURCE_DIR}/ui/app)
set(QV_PAGE_SCRIPT_PIECES
  frame.js        # shared state, small routines, owner-bearing events
  sign_in.js      # sign-in and account creation
  lock.js         # lock, veil and activity notices
  settings.js     # settings
  pairing.js      # pairing and setup screens
  contacts.js     # contact list
  chat.js         # chat screen
  deputy.js       # deputy panel
  groups.js       # group screens
  group_loop.js   # group poll loop
  media.js        # media and audio
  start.js)       # the start routine, run on DOMContentLoaded
set(QV_PAGE_SCRIPT ${PROJECT_BINARY_DIR}/ui/app.js)

include(${CMAKE_CURRENT_LIST_DIR}/QvEmbedPage.cmake)

# qv_embed_product_page(<output.cpp>)
#   The product's page (ui/) as the window serves it: its files with the
#   joined script in place of ui/app/.
function(qv_embed_product_page output)
  qv_embed_page(${output} window_page ${PROJECT_SOURCE_DIR}/ui
    EXCEPT app ADD app.js ${QV_PAGE_SCRIPT} qv_page_script)
endfunction()

# The check and the join exist once, whichever folder includes this first.
include_guard(GLOBAL)

file(GLOB_RECURSE present_pieces CONFIGURE_DEPENDS RELATIVE ${QV_PAGE_SCRIPT_DIR}
  ${QV_PAGE_SCRIPT_DIR}/*.js)
set(listed_pieces "")
set(piece_paths "")
foreach(piece IN LISTS QV_PAGE_SCRIPT_PIECES)
  if(piece IN_LIST listed_pieces)
    message(FATAL_ERROR "cmake/QvPageScript.cmake lists ui/app/${piece} twice")
  endif()
  if(NOT piece IN_LIST present_pieces)
    message(FATAL_ERROR
      "cmake/QvPageScript.cmake lists ui/app/${piece}, which is not there")
  endif()
  list(APPEND listed_pieces ${piece})
  list(APPEND piece_paths ${QV_PAGE_SCRIPT_DIR}/${piece})
endforeach()
foreach(piece IN LISTS present_pieces)
  if(NOT piece IN_LIST listed_pieces)
    message(FATAL_ERROR "ui/app/${piece} is not in the page's script: "
      "put it in QV_PAGE_SCRIPT_PIECES (cmake/QvPageScript.cmake) where it belongs")
  endif()
endforeach()

add_custom_command(OUTPUT ${QV_PAGE_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QV_PAGE_SCRIPT} "-DPIECES=${piece_paths}"
    -P ${PROJECT_SOURCE_DIR}/cmake/join_page_script.cmake
  DEPENDS ${piece_paths} ${PROJECT_SOURCE_DIR}/cmake/join_page_script.cmake
    ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Joining the page's script"
  VERBATIM)
add_custom_target(qv_page_script ALL DEPENDS ${QV_PAGE_SCRIPT})
