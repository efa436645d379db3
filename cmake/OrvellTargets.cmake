# Small helpers shared by the folders' CMakeLists.

# orvell_sources(<out-var> <folder>...): every .cpp of the folders, picked up again when files
# are added or removed.
function(orvell_sources out)
  set(result)
  foreach(folder IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  list(SORT result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# orvell_test(<name> FOLDERS <folder>... LIBS <lib>...): one GoogleTest program made of every
# *.cpp in the folders, each of its tests registered with CTest.
function(orvell_test name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LIBS" ${ARGN})
  orvell_sources(srcs ${ARG_FOLDERS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} OrvellTestSupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()

# orvell_fuzz(<name> <source> LIBS <lib>...): a libFuzzer target; CI runs it over fuzz/corpus/<name>.
function(orvell_fuzz name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ORVELL_FUZZ_TARGETS ${name})
endfunction()

# orvell_bench(<name> <source> LIBS <lib>...): a Google Benchmark program.
function(orvell_bench name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
