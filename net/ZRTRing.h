// The circular buffer of a zRT connection's outgoing packets: slots indexed
// by sequence number modulo their size, starting with 16 and growing by
// doubling so that a window of `index` numbers before `item` stays in
// place.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <typename T>
class ZrtRing {
 public:
  ZrtRing() : slots_(16) {}
  T* get(size_t i) const { return slots_[i & mask()].get(); }
  void put(size_t i, std::unique_ptr<T> v) { slots_[i & mask()] = std::move(v); }
  std::unique_ptr<T> take(size_t i) { return std::move(slots_[i & mask()]); }
  size_t size() const { return slots_.size(); }
  // Room for the numbers item - index ... item.
  void ensure_size(size_t item, size_t index) {
    if (index <= mask()) return;
    size_t size = slots_.size();
    do size *= 2;
    while (index >= size);
    std::vector<std::unique_ptr<T>> grown(size);
    for (size_t i = 0; i < slots_.size(); i++)
      grown[(item - index + i) & (size - 1)] = std::move(slots_[(item - index + i) & mask()]);
    slots_.swap(grown);
  }
  void clear() {
    for (auto& s : slots_) s.reset();
  }

 private:
  size_t mask() const { return slots_.size() - 1; }
  std::vector<std::unique_ptr<T>> slots_;
};
