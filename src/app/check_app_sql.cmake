# Fails when SQL text stands in src/app outside its tests, or when a storage call's result is thrown away
# with a (void) cast: statements belong to storage/, in functions named after what they do, and a storage
# failure is handled or reported, never dropped.
#
#   cmake -DAPP_DIR=<folder holding the rooms> [-DSTAMP=<file written on success>] -P check_app_sql.cmake
#
# Tests and their fixtures are left out: they set up the rows they read.

cmake_minimum_required(VERSION 3.25)

if(NOT APP_DIR)
  message(FATAL_ERROR "APP_DIR is not set")
endif()
get_filename_component(APP_DIR "${APP_DIR}" ABSOLUTE)

# A string literal, plain or raw, whose text opens with an SQL keyword and a space, a semicolon or its end.
set(keyword "(SELECT|INSERT|UPDATE|DELETE|REPLACE|UPSERT|WITH|BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|CREATE|DROP|ALTER|PRAGMA|VACUUM|ATTACH|DETACH|ANALYZE|REINDEX)")
set(sql_literal "(^|[^A-Za-z0-9_'])(R\"[A-Za-z_]*\\()?\"?[ \t]*${keyword}([ \t;\"]|$)")
set(raw_opening "R\"[A-Za-z_]*\\([ \t]*$")
set(raw_first_line "^[ \t]*${keyword}([ \t;]|$)")
# A storage function, or the connection itself, whose result is cast away.
set(voided "(\\(void\\)|static_cast<void>\\()[ \t]*(storage::|[A-Za-z_>.-]*(connection|\\.execute\\())")

set(faults "")
file(GLOB_RECURSE sources RELATIVE ${APP_DIR} ${APP_DIR}/*.cpp ${APP_DIR}/*.hpp)
list(SORT sources)
foreach(source IN LISTS sources)
  if(source MATCHES "_test\\.cpp$" OR source MATCHES "_fixture\\.hpp$")
    continue()
  endif()
  file(STRINGS ${APP_DIR}/${source} lines)
  set(after_raw_opening FALSE)
  foreach(line IN LISTS lines)
    set(has_sql FALSE)
    if(line MATCHES "\"" AND line MATCHES "${sql_literal}")
      set(has_sql TRUE)
    elseif(after_raw_opening AND line MATCHES "${raw_first_line}")
      set(has_sql TRUE)
    endif()
    if(has_sql)
      string(STRIP "${line}" shown)
      string(APPEND faults "\n  ${source}: SQL outside storage: ${shown}")
    endif()
    if(line MATCHES "${voided}")
      string(STRIP "${line}" shown)
      string(APPEND faults "\n  ${source}: a storage result cast to void: ${shown}")
    endif()
    if(line MATCHES "${raw_opening}")
      set(after_raw_opening TRUE)
    else()
      set(after_raw_opening FALSE)
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "src/app holds what belongs to storage:${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
