# Warnings for our own code, errors only where QUARNELITH_WERROR asks; sanitizers apply to
# everything we build.
add_library(quarnelith_warnings INTERFACE)
target_compile_options(quarnelith_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
  -Wno-missing-field-initializers
  $<$<BOOL:${QUARNELITH_WERROR}>:-Werror>
  # GCC 12 reports false "maybe uninitialized" warnings inside the standard library at -O2.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  # And, in a Release build, false "restrict" warnings inside std::string's inlined copies.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-restrict>)

if(QUARNELITH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARNELITH_FUZZ)
  # libstdc++ 12 offers std::expected only when __cpp_concepts reaches 202002; clang 16 implements
  # everything <expected> needs (conditionally trivial special members) but still reports 201907.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "The fuzz targets need clang 16 or newer (CXX=clang++-16 CC=clang-16)")
  endif()
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  # Instrument everything for coverage; the fuzz targets add the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARNELITH_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quarnelith_add_tests(<dir>): one GoogleTest executable per test_*.cpp file, linked to the
# given libraries, each test registered with CTest.
function(quarnelith_add_tests dir)
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/test_*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main quarnelith_warnings)
    target_compile_definitions(${name} PRIVATE
      QUARNELITH_TEST_DATA_DIR="${dir}/data"
      QUARNELITH_QCORE_PATH="$<TARGET_FILE:qcore>"
      QUARNELITH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(${name} qcore)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
