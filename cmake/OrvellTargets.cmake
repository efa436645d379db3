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
# *.cpp under the folders (sub-folders included), each of its tests registered with CTest and
# labelled with the program's name (ctest -L <name> runs one program's tests).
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
                       PROPERTIES LABELS ${name}
                                  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()

# orvell_programs_by_suffix(<Suffix> <prefix> [libs...]): every <Name><Suffix>.cpp of the current
# folder becomes the program <prefix>_<Name>, linked with every library and the extra libs given;
# the programs made are returned in ORVELL_MADE_PROGRAMS.
function(orvell_programs_by_suffix suffix prefix)
  get_property(libs GLOBAL PROPERTY ORVELL_LIBRARIES)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*${suffix}.cpp)
  set(made)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "${suffix}$" "" stem ${stem})
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${libs} nlohmann_json::nlohmann_json ${ARGN})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    list(APPEND made ${target})
  endforeach()
  set(ORVELL_MADE_PROGRAMS ${made} PARENT_SCOPE)
endfunction()

# Every fuzz/<Name>Fuzz.cpp becomes the libFuzzer program fuzz_<Name>; CI runs it briefly over
# fuzz/corpus/fuzz_<Name>.
function(orvell_fuzz_targets)
  orvell_programs_by_suffix(Fuzz fuzz)
  foreach(target IN LISTS ORVELL_MADE_PROGRAMS)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# Every bench/<Name>Bench.cpp becomes the Google Benchmark program bench_<Name>.
function(orvell_bench_targets)
  orvell_programs_by_suffix(Bench bench benchmark::benchmark)
endfunction()
