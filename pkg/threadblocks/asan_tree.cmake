# cmake -DSOURCE_DIR=... -DTREE=... -DGENERATOR=... -P asan_tree.cmake
# Configures TREE as an AddressSanitizer build of SOURCE_DIR, builds the block lists' tests
# and the server test that runs on them, and runs both; fails when any step does.
set(tests pkg/threadblocks/threadblocks_test pkg/cpprof/allocator_server_test)

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=address
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the sanitizer tree ${TREE} failed")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${TREE} --target threadblocks_test allocator_server_test
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the sanitizer tree ${TREE} failed")
endif()

foreach(test IN LISTS tests)
  message(STATUS "running ${test} under AddressSanitizer")
  execute_process(COMMAND ${TREE}/${test} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${test} failed under AddressSanitizer (exit ${rc})")
  endif()
endforeach()
