#pragma once
// Backing the main thread's heap with huge pages before a Janet runtime fills it.

#include <cstddef>

namespace Mox_native_core::Heap_pages {

// Makes the next `bytes` of the main heap's growth start on a huge-page boundary, marked for
// huge pages, so that the first Janet runtime of a process (its core environment alone is about
// 1.2 MB of small objects) takes a few page faults instead of one per 4 KiB page: on a virtual
// machine each first touch of a page costs tens of microseconds. Only on the main thread, whose
// allocations come from the heap that grows by the program break; once per process; true when
// the heap was prepared. Anything unexpected leaves the heap as it was, apart from address space.
bool prepare_main_heap(std::size_t bytes);

}  // namespace Mox_native_core::Heap_pages
