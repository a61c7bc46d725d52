// The process heap's handling of freed memory. By default the C library gives
// freed memory at the top of the heap back to the system as soon as more
// than 128 KiB of it is free, and a transfer that takes and frees megabytes
// of buffers every turn then takes every page back with a page fault. The
// heap keeps freed memory up to a bound instead, and gives it back when asked
// (the network thread's housekeeping).
#pragma once

#include <cstddef>

// Keeps up to `bytes` of freed memory at the top of each heap for the next
// allocations; allocations up to 1 MiB come from the heap, not from mappings
// of their own.
void heap_keep_freed(size_t bytes);
// Gives the kept freed memory back to the system.
void heap_release_freed();
