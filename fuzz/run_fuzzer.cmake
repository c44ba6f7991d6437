# One fuzz test: runs FUZZER for SECONDS from a copy of its seed corpus CORPUS, in WORK (in the
# build tree), so that what it adds to the corpus and any input that breaks it stay out of the
# sources. Fails when the target found a fault; the input that shows it is then left in WORK.
# The run's last lines (runs, coverage) go to WORK/summary.txt.
foreach(var FUZZER CORPUS WORK SECONDS INPUT_TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${CORPUS}")
  message(FATAL_ERROR "no seed corpus at ${CORPUS}")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${CORPUS}/" DESTINATION "${WORK}/corpus")

execute_process(COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=${INPUT_TIMEOUT} -print_final_stats=1
                        "-artifact_prefix=${WORK}/" "${WORK}/corpus"
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status ERROR_VARIABLE log ECHO_ERROR_VARIABLE)

get_filename_component(name "${FUZZER}" NAME)
string(REGEX MATCH "#[0-9]+[ \t]+DONE[^\n]*" done "${log}")
string(REGEX MATCH "stat::number_of_executed_units: [0-9]+" runs "${log}")
file(WRITE "${WORK}/summary.txt" "${name}: ${done} (${runs})\n")
if(NOT status EQUAL 0)
  file(GLOB found "${WORK}/crash-*" "${WORK}/timeout-*" "${WORK}/oom-*" "${WORK}/leak-*")
  message(FATAL_ERROR "${name} failed (${status}); the input that shows it: ${found}\n"
                      "Run it again on that input alone: ${FUZZER} <input>")
endif()
