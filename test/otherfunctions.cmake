# Runs the QtTest program PROGRAM with every test function it has except those in LISTED (names separated by
# commas): the functions that the program's other CTest entries leave out, one added later included.
# cmake -DPROGRAM=<path> -DLISTED=<function>,<function>... -P otherfunctions.cmake
cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND "${PROGRAM}" -functions OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} -functions failed: ${result}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" all "${output}")
string(REPLACE "()" "" all "${all}")
string(REPLACE "," ";" listed "${LISTED}")
set(others ${all})
list(REMOVE_ITEM others ${listed})
if(NOT others)
    message(STATUS "Every test function of ${PROGRAM} runs in another entry")
    return()
endif()
execute_process(COMMAND "${PROGRAM}" ${others} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} failed: ${result}")
endif()
