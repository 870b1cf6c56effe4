# Helpers every directory's CMakeLists.txt uses.
include_guard(GLOBAL)

option(VELNOR_WERROR "Treat warnings as errors" ON)
option(VELNOR_BUILD_BENCH "Build the benchmarks" ON)
set(VELNOR_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set_property(CACHE VELNOR_SANITIZE PROPERTY STRINGS "" address thread)

set(VELNOR_FIXTURE_DIR "${PROJECT_BINARY_DIR}/fixtures")
file(MAKE_DIRECTORY "${VELNOR_FIXTURE_DIR}")

find_program(VELNOR_CCACHE ccache)
if(VELNOR_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${VELNOR_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${VELNOR_CCACHE}")
endif()

if(VELNOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELNOR_SANITIZE STREQUAL "thread")
  # Boost.Asio uses fences the sanitizer cannot model; its own locking is what the sanitizer sees.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT VELNOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELNOR_SANITIZE must be empty, 'address' or 'thread'")
endif()

set(VELNOR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough -Wformat=2
    -Wno-missing-field-initializers)  # designated initializers leave the rest at their defaults on purpose
if(VELNOR_WERROR)
  list(APPEND VELNOR_WARNINGS -Werror)
  # GCC 12's optimiser reports overlaps and null pointers inside libstdc++'s string code and
  # nlohmann's iterators that cannot happen; in optimised builds they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VELNOR_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>
         $<$<NOT:$<CONFIG:Debug>>:-Wno-error=null-dereference>)
  endif()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

function(_velnor_common_settings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VELNOR_WARNINGS}>)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${VELNOR_GENERATED_DIR}")
endfunction()

# velnor_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES, every *.cpp of the calling directory is compiled.
function(velnor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    _velnor_common_settings(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${VELNOR_GENERATED_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# velnor_test(<name> SOURCES ... [DEPS ...] [THREADED] [LABELS ...] [FIXTURES ...] [ENV ...] [TIMEOUT s])
# THREADED tests run under ThreadSanitizer in CI; the others under AddressSanitizer and UBSan.
function(velnor_test name)
  cmake_parse_arguments(ARG "THREADED" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _velnor_common_settings(${name})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    VELNOR_FIXTURE_DIR="${VELNOR_FIXTURE_DIR}" VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  foreach(fixture IN LISTS ARG_FIXTURES)
    add_dependencies(${name} fixture_${fixture})
  endforeach()
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${ARG_LABELS})
  if(ARG_THREADED)
    list(APPEND labels threaded)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${ARG_ENV}")
endfunction()

# velnor_bench(<name> SOURCES ... [DEPS ...])
function(velnor_bench name)
  if(NOT VELNOR_BUILD_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _velnor_common_settings(${name})
  target_compile_definitions(${name} PRIVATE
    VELNOR_FIXTURE_DIR="${VELNOR_FIXTURE_DIR}" VELNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# velnor_fixture(<name> SCRIPT <python file> OUTPUTS <file names> [ARGS ...])
# Runs the generator at build time; the files land in ${VELNOR_FIXTURE_DIR}/<name>/.
function(velnor_fixture name)
  cmake_parse_arguments(ARG "" "SCRIPT" "OUTPUTS;ARGS;DEPENDS" ${ARGN})
  set(out_dir "${VELNOR_FIXTURE_DIR}/${name}")
  set(outputs "")
  foreach(output IN LISTS ARG_OUTPUTS)
    list(APPEND outputs "${out_dir}/${output}")
  endforeach()
  get_filename_component(script "${ARG_SCRIPT}" ABSOLUTE)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
    COMMAND /usr/bin/python3 "${script}" --out "${out_dir}" ${ARG_ARGS}
    DEPENDS "${script}" ${ARG_DEPENDS}
    COMMENT "Generating fixture ${name}"
    VERBATIM)
  add_custom_target(fixture_${name} DEPENDS ${outputs})
endfunction()

# velnor_driven_program(<executable> OUT <pages dir> SCRIPTS <script.js>...)
# A test build of the program whose built pages each carry the given scripts ahead of their own: tests
# that drive or watch the product pages from inside the real program.
function(velnor_driven_program exe)
  cmake_parse_arguments(ARG "" "OUT" "SCRIPTS" ${ARGN})
  add_custom_target(${exe}_pages
    COMMAND ${VELNOR_NODE} ${PROJECT_SOURCE_DIR}/ui/tests/app/make_pages.mjs ${CMAKE_BINARY_DIR}/ui/dist ${ARG_OUT}
            ${PROJECT_SOURCE_DIR}/ui/tests/app/page_watch.js ${ARG_SCRIPTS}
    COMMENT "Adding the test's scripts to the pages"
    VERBATIM)
  add_dependencies(${exe}_pages velnor_ui_dist)
  velnor_embed_assets(${exe}_assets NAME app ROOT "${ARG_OUT}" PREFER_TARGET ${exe}_pages PREFER_ROOT "${ARG_OUT}")
  add_executable(${exe} ${VELNOR_TEST_PROGRAM_SOURCES})
  target_compile_options(${exe} PRIVATE ${VELNOR_WARNINGS})
  target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${VELNOR_GENERATED_DIR}")
  target_link_libraries(${exe} PRIVATE ${VELNOR_PROGRAM_LIBS} ${exe}_assets)
  # The generated speech model stands in for the published one: nothing is downloaded.
  add_dependencies(${exe} fixture_speech)
endfunction()
