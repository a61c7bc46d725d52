// Quicksort of raw records.
#include "foundation/SortArray.h"

#include <cstdint>
#include <cstring>

namespace {

struct Sorter {
  size_t size;
  int (*cmp)(const void*, const void*);

  uint8_t* at(uint8_t* base, size_t i) const { return base + i * size; }

  void swap(uint8_t* a, uint8_t* b) const {
    if (a == b) return;
    // Swapping goes through a 64-byte buffer in chunks, so records of any size work without
    // allocation.
    uint8_t tmp[64];
    size_t left = size;
    while (left > 0) {
      size_t n = left < sizeof tmp ? left : sizeof tmp;
      memcpy(tmp, a, n);
      memcpy(a, b, n);
      memcpy(b, tmp, n);
      a += n;
      b += n;
      left -= n;
    }
  }

  void selection(uint8_t* base, size_t n) const {
    for (size_t i = 0; i + 1 < n; i++) {
      size_t min = i;
      for (size_t j = i + 1; j < n; j++)
        if (cmp(at(base, j), at(base, min)) < 0) min = j;
      swap(at(base, i), at(base, min));
    }
  }

  void sort(uint8_t* base, size_t n) const {
    // Ranges of six or fewer records skip partitioning, as does whatever the loop leaves;
    // selection sort finishes them.
    while (n > 6) {
      // Median of first, middle and last moved to the front as the pivot.
      uint8_t* lo = base;
      uint8_t* mid = at(base, n / 2);
      uint8_t* hi = at(base, n - 1);
      if (cmp(mid, lo) < 0) swap(mid, lo);
      if (cmp(hi, lo) < 0) swap(hi, lo);
      if (cmp(hi, mid) < 0) swap(hi, mid);
      // After the three compares lo <= mid <= hi. Moving the median to index 0 leaves the largest
      // record at the end, where the first forward scan must stop.
      swap(lo, mid);
      // Hoare partition around the pivot at index 0.
      size_t i = 0, j = n;
      for (;;) {
        do i++;
        while (i < n && cmp(at(base, i), base) < 0);
        // The backward scan needs no bound, because it stops at index 0 at the latest, where the
        // pivot compares equal to itself.
        do j--;
        while (cmp(at(base, j), base) > 0);
        if (i >= j) break;
        swap(at(base, i), at(base, j));
      }
      // The record at j compares not above the pivot, so this swap puts the pivot in its final
      // place.
      swap(base, at(base, j));
      // [0, j) <= pivot, j = pivot, (j, n) >= pivot.
      size_t left = j, right = n - j - 1;
      if (left < right) {
        sort(base, left);
        base = at(base, j + 1);
        n = right;
      } else {
        sort(at(base, j + 1), right);
        n = left;
      }
    }
    selection(base, n);
  }
};

}  // namespace

void sort_array(void* records, size_t count, size_t record_size, int (*compare)(const void*, const void*)) {
  if (!records || count < 2 || record_size == 0 || !compare) return;
  Sorter{record_size, compare}.sort(static_cast<uint8_t*>(records), count);
}
