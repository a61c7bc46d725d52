// In-place sorting of fixed-size records without an element type.
#pragma once

#include <cstddef>

// Sorts `count` records of `record_size` bytes in place by the comparator
// (negative, 0 or positive). Not stable. Quicksort with median-of-three
// pivots; runs of at most 6 records are finished by selection. Recursion goes
// into the smaller side only, so the stack stays logarithmic.
void sort_array(void* records, size_t count, size_t record_size, int (*compare)(const void*, const void*));
