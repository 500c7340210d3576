#pragma once
// Backing the main thread's heap with huge pages before a Janet runtime fills it.

#include <cstddef>

namespace Mox_native_core::Heap_pages {

// What a first runtime, its core environment, the prelude and the natives allocate, with room.
constexpr std::size_t janet_runtime_bytes = std::size_t{4} << 20;

// Makes the next `bytes` of the main heap's growth start on a huge-page boundary, marked for
// huge pages, so that the first Janet runtime of a process (its core environment alone is about
// 1.2 MB of small objects) takes a few page faults instead of one per 4 KiB page: on a virtual
// machine each first touch of a page costs tens of microseconds. Only on the main thread, whose
// allocations come from the heap that grows by the program break; once per process; true when
// the heap was prepared. Anything unexpected leaves the heap as it was, apart from address space.
bool prepare_main_heap(std::size_t bytes);

// The same, and every thread that allocates for the first time from now on allocates from that
// heap too rather than from a heap of its own: for a process whose work is one Janet runtime on a
// thread of its own (a command-line tool's session). Main thread only; true when prepared.
bool share_main_heap(std::size_t bytes);

}  // namespace Mox_native_core::Heap_pages
