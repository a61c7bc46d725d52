// The heap's thresholds through glibc's mallopt (see Heap.h).
#include "platform/Heap.h"

#include <malloc.h>

#include <climits>

void heap_keep_freed(size_t bytes) {
  mallopt(M_TRIM_THRESHOLD, bytes > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes));
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void heap_release_freed() { malloc_trim(0); }
