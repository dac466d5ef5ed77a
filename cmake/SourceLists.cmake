# Every target names its sources one by one; nothing is globbed into a build.
#   updater_require_listed(<folder> <source>...)
# fails the configuration when a .cpp file under <folder> is none of the <source>s (absolute
# paths): a new file that no list names would otherwise go unbuilt without a word.
function(updater_require_listed folder)
  file(GLOB_RECURSE _found ${folder}/*.cpp)
  set(_unlisted)
  foreach(_f ${_found})
    if(NOT _f IN_LIST ARGN)
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_f})
      list(APPEND _unlisted ${_rel})
    endif()
  endforeach()
  if(_unlisted)
    list(JOIN _unlisted "\n  " _names)
    file(RELATIVE_PATH _lists ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
    message(FATAL_ERROR "Sources that no list of ${_lists} names:\n  ${_names}")
  endif()
endfunction()
