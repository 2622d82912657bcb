# The fuzzing build: every library instrumented for libFuzzer with AddressSanitizer and UBSan, in a build
# directory of its own, configured with clang (Debian's clang-16):
#   CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz -G Ninja -DZAVO_FUZZ=ON
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZAVO_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16 CC=clang-16")
endif()

# Only the libraries and the fuzz targets are built here.
set(ZAVO_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(ZAVO_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(ZAVO_BUILD_SHELL OFF CACHE BOOL "" FORCE)

set(ZAVO_SANITIZERS address,undefined)
# clang hides libstdc++ 12's <expected> unless it believes concepts are complete.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                    -fsanitize=fuzzer-no-link,${ZAVO_SANITIZERS} -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
set(ZAVO_FUZZ_LINK_FLAGS -fsanitize=fuzzer,${ZAVO_SANITIZERS})

# The LAZ codec's decoding loops compare model state, never input bytes: tracing those comparisons for
# the fuzzer gains nothing and halves the executions per second.
function(zavo_fuzz_tune_codec)
  file(GLOB codec_sources ${PROJECT_SOURCE_DIR}/src/laz/detail/*.cpp)
  set_source_files_properties(${codec_sources} DIRECTORY ${PROJECT_SOURCE_DIR}/src/laz
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
endfunction()
