# Project helpers: warnings, one static library per module, one test executable per module.

function(zavo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
  if(ZAVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zavo_module(<name> [DEPS <targets>...]): library zavo_<name> from every .cpp below src/<name>/.
function(zavo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(zavo_${name} STATIC ${sources})
  target_include_directories(zavo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zavo_${name} PUBLIC ${ARG_DEPS})
  zavo_warnings(zavo_${name})
endfunction()

# zavo_module_tests(<name> [DEPS <targets>...]): executable test_<name> from tests/<name>/*.cpp,
# run by CTest from the repository root so that ../shared/testdata resolves.
function(zavo_module_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} zavo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  zavo_warnings(test_${name})
  gtest_discover_tests(test_${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()

# zavo_flavour(<target> [DEVELOPMENT]): the build flavour an executable is made as: the production address and,
# with the ZAVO_DEVELOPMENT option or DEVELOPMENT given, a development build (the window shows
# http://localhost:3000/).
set(ZAVO_PRODUCTION_URL "https://app.zavo.example/" CACHE STRING "Address of the hosted web application (https, ending in /)")
option(ZAVO_DEVELOPMENT "Development build: the window shows http://localhost:3000/" OFF)
function(zavo_flavour target)
  cmake_parse_arguments(ARG "DEVELOPMENT" "" "" ${ARGN})
  target_compile_definitions(${target} PRIVATE ZAVO_PRODUCTION_URL="${ZAVO_PRODUCTION_URL}")
  if(ZAVO_DEVELOPMENT OR ARG_DEVELOPMENT)
    target_compile_definitions(${target} PRIVATE ZAVO_DEVELOPMENT)
  endif()
endfunction()
