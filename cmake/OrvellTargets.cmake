# Small helpers shared by the folders' CMakeLists.

# orvell_library(<name> <folder>...): a shared library of every .cpp under the folders (sub-folders
# included); fuzz targets and benchmarks link every such library.
function(orvell_library name)
  set(srcs)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  list(SORT srcs)
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ORVELL_LIBRARIES ${name})
endfunction()

# orvell_test(<name> FOLDERS <folder>... LIBS <lib>...): one GoogleTest program made of every
# *.cpp under the folders (sub-folders included), each of its tests registered with CTest.
function(orvell_test name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LIBS" ${ARGN})
  set(srcs)
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  list(SORT srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} OrvellTestSupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()

# Every fuzz/<Name>Fuzz.cpp becomes the libFuzzer program fuzz_<Name>, linked with every library;
# CI runs it briefly over fuzz/corpus/fuzz_<Name>.
function(orvell_fuzz_targets)
  get_property(libs GLOBAL PROPERTY ORVELL_LIBRARIES)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Fuzz.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "Fuzz$" "" stem ${stem})
    add_executable(fuzz_${stem} ${src})
    target_link_libraries(fuzz_${stem} PRIVATE ${libs} nlohmann_json::nlohmann_json)
    target_include_directories(fuzz_${stem} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# Every bench/<Name>Bench.cpp becomes the Google Benchmark program bench_<Name>, linked with every
# library.
function(orvell_bench_targets)
  get_property(libs GLOBAL PROPERTY ORVELL_LIBRARIES)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Bench.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "Bench$" "" stem ${stem})
    add_executable(bench_${stem} ${src})
    target_link_libraries(bench_${stem} PRIVATE ${libs} nlohmann_json::nlohmann_json
                                                benchmark::benchmark)
    target_include_directories(bench_${stem} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()
