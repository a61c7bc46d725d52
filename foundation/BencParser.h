// The bencode tokenizer, the locator that finds the exact bytes of one keyed
// element (for hashing torrent "info" dictionaries), and the two memory
// regimes of the reader: owned copies, or views into the parsed buffer.
#pragma once

#include <cstddef>

#include "foundation/bencoding.h"

enum BencToken {
  BENC_TOKEN_INVALID = 0,
  BENC_TOKEN_INT = 1,     // text: the bytes between "i" and "e"
  BENC_TOKEN_STRING = 2,  // text: the string's bytes
  BENC_TOKEN_LIST = 3,
  BENC_TOKEN_DICT = 4,
  BENC_TOKEN_END = 5,
  BENC_TOKEN_EOF = 6,
};

class IBencParser {
 public:
  virtual ~IBencParser() = default;
  // The next token (BencToken) and, for integers and strings, its bytes.
  virtual int next_token(const char** text, size_t* length) = 0;
};

// Tokens of the bytes [begin, end). A string length is checked digit by
// digit against the bytes left, so no length from outside can overflow or
// point past the end.
class BencParser : public IBencParser {
 public:
  BencParser(const char* begin, const char* end) : pos_(begin), end_(end) {}
  int next_token(const char** text, size_t* length) override;
  const char* position() const { return pos_; }

 protected:
  const char* pos_;
  const char* end_;
};

// Also records the bytes of the first value that follows a string token equal
// to `key` (the previous string token, key or value alike).
class BencParserElement : public BencParser {
 public:
  BencParserElement(const char* begin, const char* end, const char* key, size_t key_length)
      : BencParser(begin, end), key_(key), key_length_(key_length) {}
  int next_token(const char** text, size_t* length) override;
  const char* element_begin() const { return begin_; }
  const char* element_end() const { return end_found_; }

 private:
  bool last_is_key() const;

  int depth_ = 0;
  int element_depth_ = 0;
  const char* begin_ = nullptr;
  const char* end_found_ = nullptr;
  const char* last_ = nullptr;
  size_t last_length_ = 0;
  bool have_last_ = false;
  const char* key_;
  size_t key_length_;
};

// How the reader makes strings.
class BencEntity::AllocRegime {
 public:
  virtual ~AllocRegime() = default;
  virtual BencArray<char> make_key(const char* bytes, size_t n) = 0;
  virtual BencArray<char>* make_string(const char* bytes, size_t n) = 0;
  // Whether integers keep their text (BENC_INT_TEXT) instead of a value.
  virtual bool keep_integer_text() { return false; }
};

// Keys and strings are owned copies.
class BencEntity::AllocateMemRegime : public BencEntity::AllocRegime {
 public:
  static constexpr bool kViews = false;
  BencArray<char> make_key(const char* bytes, size_t n) override { return BencArray<char>(bytes, n); }
  BencArray<char>* make_string(const char* bytes, size_t n) override { return new BencArray<char>(bytes, n); }
};

// Keys and strings are views of the parsed buffer. Only the reader makes
// one, over a BencInplaceBuffer, so the views always have a writable spare
// byte after them.
class BencEntity::InplaceMemRegime : public BencEntity::AllocRegime {
  friend class BencEntity;
  InplaceMemRegime() = default;

 public:
  static constexpr bool kViews = true;
  BencArray<char> make_key(const char* bytes, size_t n) override { return BencArray<char>::view(bytes, n); }
  BencArray<char>* make_string(const char* bytes, size_t n) override {
    return new BencArray<char>(BencArray<char>::view(bytes, n));
  }
};

// Deepest nesting of lists and dictionaries the reader accepts.
constexpr int kBencMaxDepth = 128;
