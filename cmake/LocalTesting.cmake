# Test, fuzz and benchmark helpers shared by every folder.
#
#   local_gtest(NAME n SOURCES ... [LIBS ...] [LABELS ...] [TSAN])
#     A GoogleTest executable whose cases become CTest tests. TSAN also builds it in the
#     tsan preset's `tsan_tests` target and labels it `tsan`.
#   local_node_test(NAME n FILES ... [LABELS ...] [ENV K=V ...] [DEPENDS targets])
#     A `node --test` suite. Under AddressSanitizer the runtime is preloaded into node.
#   local_fuzzer(NAME n SOURCES ... [LIBS ...] [CORPUS dir] [LABELS ...])
#     A libFuzzer target. With LOCAL_FUZZ it is fuzzed for LOCAL_FUZZ_SECONDS; otherwise it
#     is linked with a replay driver and run over its seed corpus as a regression test.
#   local_benchmark(NAME n SOURCES ... [LIBS ...])
#     A Google Benchmark executable, built by the `benchmarks` target only.
#
# Tests and fuzz targets run in the folder of the CMakeLists.txt that declares them, and the paths
# of their data are compiled in relative to it (VOCARIN_TESTDATA="src/executorch/src/testdata"):
# a compiled test then does not depend on where the tree is checked out, and ccache serves it to
# every clone.

# Tools that tests run are REQUIRED: scripts/bootstrap installs each of them, and a machine
# without one fails configuring instead of running fewer tests. Python is Debian's interpreter,
# whose Unicode data the oracle scripts were written against.
find_program(LOCAL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
  add_custom_target(fuzzers)
  add_custom_target(benchmarks)
endif()

if(LOCAL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
elseif(NOT TARGET local_fuzz_replay_main)
  # Compiled once and linked into every fuzz target of the build.
  add_library(local_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cc)
endif()

# The test files of one executable are compiled together (CMake's unity build): they include the
# same heavy headers (GoogleTest, nlohmann json, the runtime's) and instantiate the same
# templates, which a unity source parses, compiles and instruments once instead of per file.
# A file whose names clash with another's is marked SKIP_UNITY_BUILD_INCLUSION where it is listed.
option(LOCAL_UNITY_TESTS "Compile the test files of each test executable as one unit" ON)

function(local_gtest)
  cmake_parse_arguments(T "TSAN" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ${LOCAL_UNITY_TESTS}
                                             UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # The sanitizer build optimises the code under test (-O1) but not the test files themselves:
  # at -O1 their GoogleTest templates take half again as long to compile, for no run time.
  target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:Debug>:-O0>)
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Labels are set by a script of our own that CTest reads after the discovered list: a list of
  # several labels does not survive gtest_discover_tests' PROPERTIES (only the first would).
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${label_script}
       "if(${T_NAME}_TESTS)\n"
       "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS [==[${labels}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

set(LOCAL_NODE_PRELOAD "")
if(LOCAL_SANITIZER MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE ubsan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(LOCAL_NODE_PRELOAD "LD_PRELOAD=${asan_rt}:${ubsan_rt}")
endif()

function(local_node_test)
  cmake_parse_arguments(T "" "NAME" "FILES;LABELS;ENV;DEPENDS" ${ARGN})
  if(LOCAL_FUZZ)
    return()
  endif()
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME ${T_NAME}
           COMMAND ${NODE_EXECUTABLE} --test ${T_FILES}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(env ${T_ENV} "LOCAL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(LOCAL_NODE_PRELOAD)
    # Node itself is not instrumented: leaks it keeps at exit are not ours.
    list(APPEND env "${LOCAL_NODE_PRELOAD}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}")
endfunction()

function(local_fuzzer)
  cmake_parse_arguments(T "" "NAME;CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  if(LOCAL_FUZZ)
    target_link_options(${T_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${T_NAME})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.corpus)
    file(MAKE_DIRECTORY ${work})
    # Crash inputs go to the build tree, not the source folder the target runs in.
    add_test(NAME ${T_NAME}
             COMMAND ${T_NAME} -max_total_time=${LOCAL_FUZZ_SECONDS} -rss_limit_mb=2048
                     -timeout=10 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
                     ${work} ${T_CORPUS}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    # Past the test presets' default time limit when fuzzing runs long.
    math(EXPR limit "${LOCAL_FUZZ_SECONDS} + 60")
    set_tests_properties(${T_NAME} PROPERTIES LABELS "fuzz;${T_LABELS}" TIMEOUT ${limit})
  else()
    target_link_libraries(${T_NAME} PRIVATE local_fuzz_replay_main)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_CORPUS}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

function(local_benchmark)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} benchmark::benchmark)
  add_dependencies(benchmarks ${T_NAME})
endfunction()
