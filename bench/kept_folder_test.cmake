# Runs a benchmark with a folder of its own and checks what it keeps there: exactly the
# files EXPECTED (paths under the folder), and a file planted there beforehand (PLANT),
# which is none of the benchmark's and stays as it was.
#
#   cmake -DBENCH=<program> -DFOLDER=<folder> -DARGS=<arguments after the folder>
#         -DEXPECTED=<kept files> [-DPLANT=<file under the folder>] -P kept_folder_test.cmake
#
# A benchmark whose targets a run this small does not meet tells it and ends with 0; one
# that could not run or met a wrong result (2), or crashed, fails the test.
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
if(PLANT)
  get_filename_component(plant_dir "${FOLDER}/${PLANT}" DIRECTORY)
  file(MAKE_DIRECTORY "${plant_dir}")
  file(WRITE "${FOLDER}/${PLANT}" "the administrator's own file\n")
  list(APPEND EXPECTED "${PLANT}")
endif()
execute_process(COMMAND "${BENCH}" "${FOLDER}" ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${BENCH} ended with ${rc}:\n${out}\n${err}")
endif()
file(GLOB_RECURSE kept LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT kept)
list(SORT EXPECTED)
if(NOT kept STREQUAL EXPECTED)
  message(FATAL_ERROR "${BENCH} kept in ${FOLDER}:\n  ${kept}\ninstead of:\n  ${EXPECTED}")
endif()
if(PLANT)
  file(READ "${FOLDER}/${PLANT}" planted)
  if(NOT planted STREQUAL "the administrator's own file\n")
    message(FATAL_ERROR "${BENCH} changed ${PLANT}")
  endif()
endif()
file(REMOVE_RECURSE "${FOLDER}")
