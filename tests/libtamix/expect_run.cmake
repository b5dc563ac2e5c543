# SPDX-License-Identifier: MIT
# Runs PROGRAM with ARGS and checks how it ended: its exit code must be
# EXIT_CODE, every "|"-separated text in STDERR must appear in its stderr,
# and its stdout must be empty when EMPTY_STDOUT is set. Says what it saw
# when a check fails.
#
#   cmake -DPROGRAM=... -DARGS=... -DEXIT_CODE=2 -DSTDERR=a|b [-DEMPTY_STDOUT=ON] -P expect_run.cmake

string(REPLACE "|" ";" args "${ARGS}")
execute_process(
    COMMAND "${PROGRAM}" ${args}
    RESULT_VARIABLE code
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
)
set(problems "")
if(NOT "${code}" STREQUAL "${EXIT_CODE}")
    string(APPEND problems "exit code ${code}, expected ${EXIT_CODE}\n")
endif()
string(REPLACE "|" ";" expected "${STDERR}")
foreach(text IN LISTS expected)
    string(FIND "${err}" "${text}" at)
    if(at EQUAL -1)
        string(APPEND problems "stderr lacks \"${text}\"\n")
    endif()
endforeach()
if(EMPTY_STDOUT AND NOT "${out}" STREQUAL "")
    string(APPEND problems "stdout is not empty\n")
endif()
if(problems)
    message(FATAL_ERROR "${PROGRAM} ${ARGS}:\n${problems}stdout:\n${out}\nstderr:\n${err}")
endif()
