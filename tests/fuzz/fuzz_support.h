// What the fuzz targets share: the trap on a failed check, and the reading
// of an input as a row of choices and pieces. An input read past its end
// gives zeros and empty pieces, so every input is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A failed check names itself on standard error and traps.
#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
      __builtin_trap();                                                              \
    }                                                                                \
  } while (0)

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  uint8_t byte() { return done() ? 0 : data_[at_++]; }
  uint32_t u16() { return uint32_t{byte()} << 8 | byte(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  // Up to `n` bytes, fewer at the end.
  std::string bytes(size_t n) {
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // A length byte (1 + b % 64) and that many bytes.
  std::string piece() { return done() ? std::string() : bytes(1 + byte() % 64); }
  std::string rest() { return bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The whole input as pieces (see Input::piece): how a stream arrives cut.
inline std::vector<std::string> cut(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::vector<std::string> pieces;
  while (!in.done()) pieces.push_back(in.piece());
  return pieces;
}

}  // namespace fuzz
