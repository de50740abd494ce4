# ixo_add_library(<name> EXPORT_NAME <export-name>
#                 SOURCES <src...> PUBLIC_INCLUDE <dir>
#                 [PRIVATE_INCLUDE <dir...>] [DEFINITIONS <def...>]
#                 [OWN_LIBS <ixo-lib...>] [LINK <dep...>])
#
# Compiles the sources once, as position-independent code, into <name>_objects
# and makes two libraries of them, both called lib<name>:
#   <name>         static: what the project's own programs and tests link
#   <name>_shared  shared: what an installed program links by default
# OWN_LIBS are libraries made by this function too: the static library links
# their static, the shared one their shared variant. LINK holds the other
# dependencies, the same for both. Exported as ixo::<export-name> (shared) and
# ixo::<export-name>_static.
function(ixo_add_library name)
  cmake_parse_arguments(L "" "EXPORT_NAME;PUBLIC_INCLUDE"
                        "SOURCES;PRIVATE_INCLUDE;DEFINITIONS;OWN_LIBS;LINK" ${ARGN})
  if(NOT L_EXPORT_NAME OR NOT L_SOURCES OR NOT L_PUBLIC_INCLUDE)
    message(FATAL_ERROR "ixo_add_library: EXPORT_NAME, SOURCES and PUBLIC_INCLUDE are required")
  endif()

  add_library(${name}_objects OBJECT ${L_SOURCES})
  # Calls inside the library stay direct and inlinable, as in a static build.
  target_compile_options(${name}_objects PRIVATE ${IXO_WARNINGS} -fno-semantic-interposition)
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name}_objects
    PUBLIC ${L_PUBLIC_INCLUDE}
    PRIVATE ${L_PRIVATE_INCLUDE})
  target_compile_definitions(${name}_objects PRIVATE ${L_DEFINITIONS})
  target_link_libraries(${name}_objects PUBLIC ${L_OWN_LIBS} ${L_LINK})

  set(own_shared ${L_OWN_LIBS})
  list(TRANSFORM own_shared APPEND _shared)
  foreach(kind STATIC SHARED)
    if(kind STREQUAL STATIC)
      set(target ${name})
      set(export ${L_EXPORT_NAME}_static)
      set(own ${L_OWN_LIBS})
    else()
      set(target ${name}_shared)
      set(export ${L_EXPORT_NAME})
      set(own ${own_shared})
    endif()
    add_library(${target} ${kind} $<TARGET_OBJECTS:${name}_objects>)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${L_PUBLIC_INCLUDE}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${target} PUBLIC ${own} ${L_LINK})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${export})
    add_library(ixo::${export} ALIAS ${target})
  endforeach()
  set_target_properties(${name}_shared PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    # Installed side by side: the transport finds the base library next to it.
    INSTALL_RPATH "$ORIGIN")
endfunction()
