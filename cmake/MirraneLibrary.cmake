# mirrane_add_library(NAME SOURCES <files...> [DEPS <targets...>])
# A static library of one subsystem. Without sources it becomes an interface library, so that a
# subsystem can be wired in before its first file exists.
function(mirrane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC mirrane_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE mirrane_options ${ARG_DEPS})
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

# mirrane_add_resources(TARGET): compiles the library's resource script into a Windows target.
# The script includes the identifiers' header beside it; windres reports no dependencies, so
# the header is named as one.
function(mirrane_add_resources target)
  set(script ${PROJECT_SOURCE_DIR}/resources/Mirrane.rc)
  target_sources(${target} PRIVATE ${script})
  set_property(SOURCE ${script} TARGET_DIRECTORY ${target} APPEND PROPERTY
    OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/resources/resource_ids.h)
endfunction()
