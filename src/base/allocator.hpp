#pragma once
// Process-wide allocator settings, applied once at the start of every program that runs jobs, and advice
// on how the system should back one large buffer.

#include <cstddef>

namespace zavo::base {

// Caps the C library's heap arenas at one per core. By default glibc opens up to eight per core as threads
// contend, and a job whose decoding, placement and compression workers free each other's buffers leaves
// memory stranded in all of them: converting 10 M LAZ points peaked at 388 MB with the default and at
// 322 MB with one arena per core, at the same speed. A no-op on other C libraries.
void limit_heap_arenas();

// Hands the pages the C library's heaps hold free back to the system. Freed small blocks otherwise stay with
// the process: after a large tree of them goes (a request's JSON, a writer's cell tables), the job that
// follows would carry them in its peak. A no-op on other C libraries.
void release_free_memory();

// Asks the system to back a large buffer with huge pages: random access over it then misses the TLB less.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace zavo::base
