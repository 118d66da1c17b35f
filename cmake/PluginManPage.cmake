# Writes the plugin's man page from its template, the PARAMETERS section made from the plugin's
# own help (nbdkit PLUGIN --help), so that the page and the help never differ:
#   cmake -DNBDKIT=<nbdkit> -DPLUGIN=<plugin.so> -DTEMPLATE=<page.1.in> -DOUT=<page.1>
#         -DVERSION=<version> -DPLUGIN_PATH=<installed path> -P PluginManPage.cmake
execute_process(COMMAND ${NBDKIT} ${PLUGIN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NBDKIT} ${PLUGIN} --help failed: ${status}")
endif()
# The plugin's part follows nbdkit's: "plugin: NAME (LONGNAME)", its path, its description.
string(FIND "${help}" "\nplugin: " at)
if(at LESS 0)
  message(FATAL_ERROR "no plugin part in the help of ${PLUGIN}")
endif()
string(SUBSTRING "${help}" ${at} -1 help)
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "\n+$" "" help "${help}")
# Line by line (not as a CMake list, which brackets and semicolons would split wrongly), after
# the plugin's three lines.
string(APPEND help "\n")
set(parameters "")
set(skip 4)
while(NOT help STREQUAL "")
  string(FIND "${help}" "\n" end)
  string(SUBSTRING "${help}" 0 ${end} line)
  math(EXPR next "${end} + 1")
  string(SUBSTRING "${help}" ${next} -1 help)
  if(skip GREATER 0)
    math(EXPR skip "${skip} - 1")
  elseif(line MATCHES "^([a-z\\-]+)=([^ ]*)  +(.*)$")
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    string(REGEX REPLACE "^(['.])" "\\\\&\\1" text "${CMAKE_MATCH_3}")
    string(APPEND parameters ".TP\n\\fB${name}=\\fR${value}\n${text}\n")
  elseif(line MATCHES "^ +(.*)$")
    # No line taken as a request.
    string(REGEX REPLACE "^(['.])" "\\\\&\\1" text "${CMAKE_MATCH_1}")
    string(APPEND parameters "${text}\n")
  else()
    message(FATAL_ERROR "a line of the plugin's help that is no parameter: ${line}")
  endif()
endwhile()
string(REGEX REPLACE "\n$" "" MAN_PARAMETERS "${parameters}")
# SOURCE_DATE_EPOCH, when set, fixes the date (reproducible packages).
string(TIMESTAMP MAN_DATE "%B %Y" UTC)
set(MAN_VERSION ${VERSION})
string(REPLACE "-" "\\-" MAN_PLUGIN_PATH "${PLUGIN_PATH}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
