#include "mox_native_core/heap_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace Mox_native_core::Heap_pages {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// glibc's own pad, put back once the growth is done.
constexpr int default_top_pad = 128 * 1024;
// Setting any of these thresholds ends glibc's own tuning of the mapping threshold (which would
// have risen with the first large block freed): blocks below a huge page stay in the heap, the
// huge pages included, instead of a mapping of their own each time.
constexpr int kept_mmap_threshold = static_cast<int>(huge_page);
// The prepared span must not go back to the system as soon as the heap's top is freed: that
// would split its huge pages again.
constexpr int kept_top = 64 << 20;

// Two allocations hold the heap's top on the boundary, and are never freed: the first forces the
// heap to grow (it is larger than all free memory, so nothing but new space can hold it), the
// second fills the new space up to the boundary. Freed, either would be carved up for the next
// small allocations, which would touch its pages one by one again. Only their headers are written.
void* g_grown = nullptr;
void* g_filler = nullptr;

// The sanitizers' allocator does not grow by the program break.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

std::uintptr_t heap_top_start() {
  return reinterpret_cast<std::uintptr_t>(sbrk(0)) - mallinfo2().keepcost;
}

bool prepare(std::size_t bytes) {
  if (sanitized() || gettid() != getpid()) return false;
  const std::size_t span = (bytes + huge_page - 1) & ~(huge_page - 1);
  const std::size_t free_now = mallinfo2().fordblks;
  // The growth must come from the program break, in one piece, and leave room for the span past
  // the boundary whatever the free chunks below it hold.
  const std::size_t pad = span + 2 * huge_page + free_now;
  mallopt(M_TRIM_THRESHOLD, kept_top);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(pad + free_now));
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  g_grown = std::malloc(free_now + 64);
  mallopt(M_TOP_PAD, default_top_pad);
  if (!g_grown) {
    mallopt(M_MMAP_THRESHOLD, kept_mmap_threshold);
    return false;
  }
  const std::uintptr_t top = heap_top_start();
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // The filler is larger than any free chunk, so that only the top can hold it; the boundary
  // leaves room below it for the filler's header.
  const std::size_t in_bins = mallinfo2().fordblks - mallinfo2().keepcost;
  const std::uintptr_t start = (top + in_bins + 64 + huge_page - 1) & ~(huge_page - 1);
  bool ok = top % 16 == 0 && end >= start + span &&
            madvise(reinterpret_cast<void*>(start), span, MADV_HUGEPAGE) == 0;
  if (ok) {
    // A chunk of a request n spans n + 8 bytes rounded up to 16, and start - top is a multiple of
    // 16: the filler ends exactly on the boundary, where the top's header is then written.
    g_filler = std::malloc(start - top - 8);
    ok = g_filler && heap_top_start() == start;
  }
  mallopt(M_MMAP_THRESHOLD, kept_mmap_threshold);
  if (!ok) {
    std::free(g_filler);
    std::free(g_grown);
    g_filler = g_grown = nullptr;
  }
  return ok;
}

}  // namespace

bool prepare_main_heap(std::size_t bytes) {
  static std::once_flag once;
  static bool prepared = false;
  std::call_once(once, [bytes] { prepared = prepare(bytes); });
  return prepared;
}

bool share_main_heap(std::size_t bytes) {
  if (gettid() != getpid() || !prepare_main_heap(bytes)) return false;
  mallopt(M_ARENA_MAX, 1);
  return true;
}

}  // namespace Mox_native_core::Heap_pages
