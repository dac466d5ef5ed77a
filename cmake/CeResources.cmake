# A program's resources come from one table, a C++ source defining CeModuleResources. The Linux
# build links that table; the Windows build compiles a resource script that a host tool, built
# by the Linux build from the same table, writes.
#   ce_resources(<target> <table.cpp>)
# Linux: adds the table to <target> and defines <target>_rc, the host tool.
# Windows: adds the script written by UPDATER_HOST_TOOLS/<target>_rc to <target>.
set(_ce_resources_writer ${CMAKE_CURRENT_LIST_DIR}/../Updater/platform/win32/host/resource_script.cpp)

function(ce_resources target table)
  get_filename_component(_table ${table} ABSOLUTE)
  if(WIN32)
    if(NOT UPDATER_HOST_TOOLS)
      message(FATAL_ERROR "UPDATER_HOST_TOOLS: the Linux build's bin folder, for ${target}_rc")
    endif()
    set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_rc)
    add_custom_command(OUTPUT ${_dir}/${target}.rc
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
                       COMMAND ${UPDATER_HOST_TOOLS}/${target}_rc ${_dir} ${target}
                       DEPENDS ${UPDATER_HOST_TOOLS}/${target}_rc
                       COMMENT "Resource script of ${target}")
    target_sources(${target} PRIVATE ${_dir}/${target}.rc)
  else()
    target_sources(${target} PRIVATE ${_table})
    add_executable(${target}_rc ${_ce_resources_writer} ${_table})
    # The table's own headers (its target's folders) and the platform's declarations; nothing of
    # the platform is called, so nothing of it is linked.
    target_include_directories(${target}_rc PRIVATE
                               $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>
                               $<TARGET_PROPERTY:ce_platform,INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${target}_rc PRIVATE updater_warnings)
  endif()
endfunction()

if(WIN32)
  enable_language(RC)
endif()
