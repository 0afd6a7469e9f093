# Code for a Wayland protocol, generated at build time by wayland-scanner
# from its XML definition into the calling folder's build tree.
#   probe_wayland_protocol(<target> <definition.xml> <kind>...)
# Each kind is what wayland-scanner makes: client-header (<name>-client.h),
# server-header (<name>-server.h) or private-code (<name>.c). The files are
# added to the target, and their folder to its include path.
find_package(PkgConfig REQUIRED)
pkg_get_variable(WAYLAND_SCANNER_FROM_PC wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS ${WAYLAND_SCANNER_FROM_PC} REQUIRED)

function(probe_wayland_protocol target definition)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/protocols)
  get_filename_component(name ${definition} NAME_WE)
  set(outputs)
  set(commands)
  foreach(kind IN LISTS ARGN)
    if(kind STREQUAL "client-header")
      set(file ${folder}/${name}-client.h)
    elseif(kind STREQUAL "server-header")
      set(file ${folder}/${name}-server.h)
    elseif(kind STREQUAL "private-code")
      set(file ${folder}/${name}.c)
    else()
      message(FATAL_ERROR "probe_wayland_protocol: unknown kind ${kind}")
    endif()
    list(APPEND outputs ${file})
    list(APPEND commands COMMAND ${WAYLAND_SCANNER} ${kind} ${definition} ${file})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    ${commands}
    DEPENDS ${definition}
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
