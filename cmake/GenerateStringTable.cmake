# Turns the STRINGTABLE of a resource script into a C++ table for builds without resources: the
# library's built-in English table, and the table of each POSIX language module.
#   cmake -DRC=resources/lang/<code>/strings.rc -DIDS=resources/resource_ids.h -DOUT=strings.inc
#         -P GenerateStringTable.cmake
# The script is read as UTF-8 and its texts are written as UTF-8 into wide literals, so a script
# that declares another code page (`#pragma code_page(N)`, N not 65001) is refused.
# Each entry is one line `NAME, "text"`, NAME an identifier of the header IDS (its lines
# `#define NAME number`), or `number, "text"`. Any other line inside the table, a name the header
# lacks or an identifier used twice fails the build, so that no text goes missing silently.

cmake_minimum_required(VERSION 3.25)

# The identifiers: every `#define IDS_...` must have a plain number.
file(STRINGS "${IDS}" id_lines)
foreach(line IN LISTS id_lines)
  if(line MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)[ \t]*(//.*)?$")
    set("id_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[ \t]*#[ \t]*define[ \t]+IDS_")
    message(FATAL_ERROR "${IDS}: an identifier this build cannot read: ${line}")
  endif()
endforeach()

file(READ "${RC}" content)
string(REGEX MATCHALL "#[ \t]*pragma[ \t]+code_page[ \t]*\\([ \t]*[A-Za-z0-9]+[ \t]*\\)" pages "${content}")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\([ \t]*65001[ \t]*\\)$")
    message(FATAL_ERROR "${RC}: only UTF-8 scripts can be read (${page})")
  endif()
endforeach()
# Semicolons are CMake's list separator: carry them through the line split as a placeholder.
string(REPLACE ";" "@SEMICOLON@" content "${content}")
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(inside FALSE)
set(seen "")
set(body "// Generated from ${RC}; do not edit.\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*STRINGTABLE")
    set(inside TRUE)
  elseif(inside AND line MATCHES "^[ \t]*BEGIN[ \t]*$")
  elseif(inside AND line MATCHES "^[ \t]*END[ \t]*$")
    set(inside FALSE)
  elseif(inside AND line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*|[0-9]+)[ \t]*,[ \t]*\"(.*)\"[ \t]*$")
    set(name "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_2}")
    if(name MATCHES "^[0-9]+$")
      set(id "${name}")
    elseif(DEFINED "id_${name}")
      set(id "${id_${name}}")
    else()
      message(FATAL_ERROR "${RC}: ${name} is not an identifier of ${IDS}: ${line}")
    endif()
    if(id IN_LIST seen)
      message(FATAL_ERROR "${RC}: string ${id} appears twice: ${line}")
    endif()
    list(APPEND seen "${id}")
    string(REPLACE "\"\"" "\\\"" text "${text}")
    string(REPLACE "@SEMICOLON@" ";" text "${text}")
    string(APPEND body "{${id}, L\"${text}\"},\n")
  elseif(inside AND NOT line MATCHES "^[ \t]*(//.*)?$")
    message(FATAL_ERROR "${RC}: a string table line this build cannot read: ${line}")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
