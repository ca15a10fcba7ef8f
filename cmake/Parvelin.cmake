# Helpers shared by every subsystem directory.

set(PARVELIN_WARNINGS -Wall -Wextra)

# parvelin_library(<dir> SOURCES ... [HIP_SOURCES ...] [DEPS ...])
# Builds the static library parvelin_<dir>. HIP sources compile as HIP with the ROCm toolchain
# or as plain C++ against the emulated device; the source text is the same in both flavours.
function(parvelin_library dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;HIP_SOURCES;DEPS" ${ARGN})
  set(target parvelin_${dir})
  add_library(${target} STATIC ${ARG_SOURCES} ${ARG_HIP_SOURCES})
  parvelin_hip_sources(${ARG_HIP_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${PARVELIN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# parvelin_tool_library(<dir> SOURCES ... [DEPS ...])
# Builds parvelin_<dir> from tools/<dir>: a program's own code apart from its main, so that its
# tests link it; its headers are included as "<dir>/name.h".
function(parvelin_tool_library dir)
  parvelin_library(${dir} ${ARGN})
  target_include_directories(parvelin_${dir} PUBLIC ${PROJECT_SOURCE_DIR}/tools)
endfunction()

# Marks .hip files of the current directory for the selected GPU flavour.
function(parvelin_hip_sources)
  foreach(f ${ARGN})
    if(PARVELIN_GPU STREQUAL "hip")
      set_source_files_properties(${f} PROPERTIES LANGUAGE HIP)
    else()
      set_source_files_properties(${f} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
    endif()
  endforeach()
endfunction()

# parvelin_source_paths(<target>): PARVELIN_SOURCE_DIR and PARVELIN_BINARY_DIR for a test or
# benchmark. The absolute paths live in one library; a command line carrying them would make every
# source of a clone at another path miss the compiler cache.
function(parvelin_source_paths target)
  if(NOT TARGET parvelin_source_paths)
    add_library(parvelin_source_paths STATIC ${PROJECT_SOURCE_DIR}/tests/support/paths/source_paths.cpp)
    target_include_directories(parvelin_source_paths PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(parvelin_source_paths PRIVATE
      PARVELIN_SOURCE_DIR_TEXT="${PROJECT_SOURCE_DIR}"
      PARVELIN_BINARY_DIR_TEXT="${PROJECT_BINARY_DIR}")
  endif()
  target_compile_options(${target} PRIVATE
    "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/source_paths.h")
  target_link_libraries(${target} PRIVATE parvelin_source_paths)
endfunction()

# parvelin_test_library(<name> SOURCES ... DEPS ...): fixture sources that several test binaries
# (or benchmarks) share, compiled once into the static library parvelin_test_<name>; the binaries
# name it in their DEPS instead of listing the sources again.
function(parvelin_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target parvelin_test_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${PARVELIN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  parvelin_source_paths(${target})
endfunction()

# parvelin_test(<name> SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
function(parvelin_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HIP_SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_HIP_SOURCES})
  parvelin_hip_sources(${ARG_HIP_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${PARVELIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  parvelin_source_paths(${name})
  # Value-parameterised cases keep their index in the test name: printed values can be long, and
  # pointers in them differ from run to run.
  # CTest runs a case per core side by side, so each case keeps ${PARVELIN_TEST_EMU_WORKERS}
  # emulator workers instead of one per core: a worker per core in every case only made the
  # cases wait on each other's threads (a heavy case of the DeepSeek-4 prefill spent a tenth more
  # processor time with seven workers than with one) and let a busy machine stretch them past
  # their limit.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${PARVELIN_TEST_TIMEOUT}
               ENVIRONMENT PARVELIN_EMU_WORKERS=${PARVELIN_TEST_EMU_WORKERS})
endfunction()

# parvelin_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program (not run by ctest).
function(parvelin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HIP_SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_HIP_SOURCES})
  parvelin_hip_sources(${ARG_HIP_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${PARVELIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
