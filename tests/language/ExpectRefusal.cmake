# Proves that the check of the language texts refuses a language that differs from English in
# one way: copies the folder SOURCE to WORK, lets the unchanged copy pass, then replaces FROM (a
# regular expression) by TO in FILE (@NL@ in TO is a line break) and expects the check to fail
# with EXPECT.
#   cmake -DCHECK=... -DIDS=... -DREFERENCE=... -DSOURCE=... -DWORK=... -DFILE=strings.rc
#         -DFROM=<regex> -DTO=<text> -DEXPECT=<regex> -P ExpectRefusal.cmake
cmake_minimum_required(VERSION 3.25)

function(run_check result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DIDS=${IDS} -DREFERENCE=${REFERENCE}
                          -DLANGUAGES=${WORK} -P ${CHECK}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK})
run_check(code out)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "The unchanged copy of ${SOURCE} fails the check:\n${out}")
endif()

file(READ ${WORK}/${FILE} text)
set(before "${text}")
string(REPLACE "@NL@" "\n" TO "${TO}")
string(REGEX REPLACE "${FROM}" "${TO}" text "${text}")
if(text STREQUAL before)
  message(FATAL_ERROR "The change left ${FILE} as it was")
endif()
file(WRITE ${WORK}/${FILE} "${text}")
run_check(code out)
if(code EQUAL 0)
  message(FATAL_ERROR "The check accepted ${FILE} changed")
endif()
# CMake folds long messages, so any run of blanks in EXPECT matches blanks and line ends.
string(REGEX REPLACE " +" "[ \t\n]+" expect "${EXPECT}")
if(NOT out MATCHES "${expect}")
  message(FATAL_ERROR "The check failed, but not with '${EXPECT}':\n${out}")
endif()
message(STATUS "Refused as expected")
