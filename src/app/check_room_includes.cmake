# Fails when a room of src/app includes a header of a room above it, so the direction of use holds
# for headers as the room libraries hold it for symbols.
#
#   cmake -DAPP_DIR=<folder holding the rooms> [-DSTAMP=<file written on success>] -P check_room_includes.cmake
#
# Tests and their fixtures are left out: the one app test binary links every room.

cmake_minimum_required(VERSION 3.25)

# What each room may include besides itself and the libraries under src/.
set(may_use_base "")
set(may_use_chat base)
set(may_use_team base chat)
set(may_use_queue base chat)
set(may_use_remote base)
set(may_use_window base)
set(may_use_commands base chat team queue remote window)
set(may_use_program base chat team queue remote window commands)

if(NOT APP_DIR)
  message(FATAL_ERROR "APP_DIR is not set")
endif()
get_filename_component(APP_DIR "${APP_DIR}" ABSOLUTE)

set(faults "")
foreach(room base chat team queue remote window commands program)
  file(GLOB sources RELATIVE ${APP_DIR} ${APP_DIR}/${room}/*.cpp ${APP_DIR}/${room}/*.hpp)
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cpp$" OR source MATCHES "_fixture\\.hpp$")
      continue()
    endif()
    file(STRINGS ${APP_DIR}/${source} includes REGEX "^#include \"app/[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"app/([a-z_]+)/.*" "\\1" target "${line}")
      if(target STREQUAL room OR target IN_LIST may_use_${room})
        continue()
      endif()
      string(APPEND faults "\n  ${source}: ${line} (${room} may use: ${may_use_${room}})")
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "a room includes a room it may not use:${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
