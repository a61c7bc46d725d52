// Texts split into components: TokenVector on any separator character,
// PathVector on "/" with an absolute flag, and CanonicalPathVector, which
// resolves "." and ".." first so that two spellings of one path compare equal.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/templates.h"

class TokenVector {
 public:
  // Empty tokens (leading, trailing and repeated separators) are never stored.
  std::vector<qstring> tokens;
  char separator;

  explicit TokenVector(char sep) : separator(sep) {}
  TokenVector(const qstring& text, char sep);
  virtual ~TokenVector() = default;
  TokenVector(const TokenVector&) = default;
  TokenVector& operator=(const TokenVector&) = default;

  // Clears the tokens and splits the text again.
  virtual void split(const qstring& text);
  // Appends the tokens of text.
  void split_append(const qstring& text);
  // The first n tokens (all for 0) joined by sep, no separator at the ends.
  qstring join(const char* sep, size_t n) const;
  qstring join(size_t n = 0) const;

  size_t size() const { return tokens.size(); }
  bool empty() const { return tokens.empty(); }
  const qstring& operator[](size_t i) const { return tokens[i]; }

  // Same separator, same number of tokens, equal tokens byte for byte.
  bool operator==(const TokenVector& other) const;
};

class PathVector : public TokenVector {
 public:
  bool absolute = false;  // the text began with "/"

  PathVector() : TokenVector('/') {}
  // An empty path gives an empty relative vector.
  explicit PathVector(const qstring& path);

  // An empty text changes nothing; otherwise the absolute flag and the
  // components are taken from the text.
  void split(const qstring& path) override;
  using TokenVector::join;
  // The first n components (all for 0) joined by "/", with a leading "/" when
  // absolute.
  qstring join(size_t n = 0) const;
  // All components but the last; empty with one or no component (so the
  // parent of "/a" is empty, not "/").
  qstring parent() const;
  virtual bool is_canonical() const { return false; }
  // Same absolute flag and equal components.
  virtual bool equals(const PathVector& other) const;
};

class CanonicalPathVector : public PathVector {
 public:
  // The path made absolute (relative paths start at the working directory)
  // with "." and ".." resolved and empty components dropped. When the
  // working directory cannot be read, a relative path gives an empty vector.
  explicit CanonicalPathVector(const qstring& path);
  explicit CanonicalPathVector(const PathVector& other);

  void split(const qstring& path) override;
  bool is_canonical() const override { return true; }
  // Compares canonical forms (a copy of other is made canonical when it is not).
  bool equals(const PathVector& other) const override;
  // Fewer components than other, each equal to other's at the same place.
  // The absolute flags are not compared.
  bool is_strict_prefix_of(const CanonicalPathVector& other) const;
};
