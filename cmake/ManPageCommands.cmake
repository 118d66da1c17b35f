# Writes a help2man include file with a COMMANDS section that holds the --help of each of a
# tool's commands, so that the man page shows them as the tool does:
#   cmake -DTOOL=<program> -DCOMMANDS="copy;list" -DOUT=<file> -P ManPageCommands.cmake
set(text "[COMMANDS]\n")
foreach(command IN LISTS COMMANDS)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help failed: ${status}")
  endif()
  # The help as it is, in roff: backslashes and dashes escaped, no line taken as a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUT} "${text}")
