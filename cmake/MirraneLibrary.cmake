# mirrane_add_library(NAME SOURCES <files...> [DEPS <targets...>])
# A static library of the house. Its files include by path from the source tree (src/ for the
# library's layers, the top for the device and the tools) and the public header; which of those
# paths a folder may use is the layering check's to say (cmake/CheckLayering.cmake). Without
# sources it becomes an interface library, so that a subsystem can be wired in before its first
# file exists.
function(mirrane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC mirrane_options mirrane_source_tree ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE mirrane_options mirrane_source_tree ${ARG_DEPS})
  endif()
endfunction()

# mirrane_glob(VAR <dir> [PATTERN <glob>]): the .cc files of a folder and of its folder for this
# operating system (win32/ or posix/).
function(mirrane_glob var dir)
  cmake_parse_arguments(ARG "" "PATTERN;EXCLUDE" "" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*.cc")
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${dir}/${ARG_PATTERN} ${dir}/${MIRRANE_OS}/${ARG_PATTERN})
  if(ARG_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# mirrane_icons(): the rule that makes the library's icons (.ico) from the pixel maps of
# resources/icons/ into build/resources/icons, once per build tree.
function(mirrane_icons)
  if(TARGET mirrane_icons)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(generator ${PROJECT_SOURCE_DIR}/resources/icons/make_icon.py)
  set(icons "")
  foreach(name connected disconnected)
    set(map ${PROJECT_SOURCE_DIR}/resources/icons/${name}.txt)
    set(icon ${CMAKE_BINARY_DIR}/resources/icons/${name}.ico)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources/icons
      COMMAND Python3::Interpreter ${generator} ${map} ${icon}
      DEPENDS ${generator} ${map} VERBATIM)
    list(APPEND icons ${icon})
  endforeach()
  add_custom_target(mirrane_icons DEPENDS ${icons})
  set_property(GLOBAL PROPERTY MIRRANE_ICON_FILES ${icons})
endfunction()

# mirrane_add_resources(TARGET): compiles the library's resource script into a Windows target.
# The script includes the files beside it (identifiers, texts, templates); windres reports no
# dependencies, so every file of resources/ is named as one. The icons come from mirrane_icons.
function(mirrane_add_resources target)
  mirrane_icons()
  get_property(icons GLOBAL PROPERTY MIRRANE_ICON_FILES)
  set(script ${PROJECT_SOURCE_DIR}/resources/Mirrane.rc)
  file(GLOB_RECURSE included CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*.h
    ${PROJECT_SOURCE_DIR}/resources/*.rc)
  list(REMOVE_ITEM included ${script})
  target_sources(${target} PRIVATE ${script})
  add_dependencies(${target} mirrane_icons)
  set_property(SOURCE ${script} TARGET_DIRECTORY ${target} APPEND PROPERTY
    OBJECT_DEPENDS ${included} ${icons})
  set_property(SOURCE ${script} TARGET_DIRECTORY ${target} APPEND PROPERTY
    INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/resources/icons)
endfunction()
