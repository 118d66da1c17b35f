# Runs one fuzz target a fixed number of times over a fresh copy of its corpus in the build tree,
# so that what it finds never lands in the source tree. Fails on any crash, leak or sanitizer
# report; the input that caused it is left in WORK.
#   cmake -DFUZZER=<exe> -DCORPUS=<dir> -DDICT=<file> -DWORK=<dir> -DRUNS=<n> -P RunFuzzer.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(COPY ${CORPUS}/ DESTINATION ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -dict=${DICT} -artifact_prefix=${WORK}/
          -print_final_stats=1 ${WORK}/corpus
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${WORK}")
endif()
