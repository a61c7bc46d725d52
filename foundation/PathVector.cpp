// Splitting texts into components and joining them back; the canonical form
// of a path for comparisons and inside-tests.
#include "foundation/PathVector.h"

#include <cstdlib>
#include <cstring>

#include "foundation/paths.h"

TokenVector::TokenVector(const qstring& text, char sep) : separator(sep) { TokenVector::split(text); }

void TokenVector::split(const qstring& text) {
  tokens.clear();
  split_append(text);
}

// Empty pieces are skipped: "a//b/" on "/" gives "a" and "b".
void TokenVector::split_append(const qstring& text) {
  const char* p = text.c_str();
  for (;;) {
    const char* sep = strchr(p, separator);
    // strchr also finds the terminating zero, so a zero separator would stop at the end of the
    // text; the test keeps the whole text as one token.
    if (!sep || separator == 0) {
      if (*p) tokens.emplace_back(p);
      return;
    }
    if (sep > p) tokens.emplace_back(p, static_cast<size_t>(sep - p));
    p = sep + 1;
  }
}

qstring TokenVector::join(const char* sep, size_t n) const {
  if (!sep) sep = "";
  // Zero or a count beyond the tokens means all of them; a null separator just concatenates.
  if (n == 0 || n > tokens.size()) n = tokens.size();
  qstring out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += sep;
    out += tokens[i];
  }
  return out;
}

qstring TokenVector::join(size_t n) const {
  const char sep[2] = {separator, 0};
  return join(sep, n);
}

// The absolute flag of a PathVector is not part of this comparison.
bool TokenVector::operator==(const TokenVector& other) const {
  return separator == other.separator && tokens == other.tokens;
}

// ---------------------------------------------------------------------------

PathVector::PathVector(const qstring& path) : TokenVector('/') { PathVector::split(path); }

// With an empty text both the flag and the tokens keep their old values.
void PathVector::split(const qstring& path) {
  if (path.empty()) return;
  absolute = path[0] == '/';
  TokenVector::split(path);
}

// An absolute vector with no components joins to "/".
qstring PathVector::join(size_t n) const {
  qstring body = TokenVector::join("/", n);
  if (!absolute) return body;
  qstring out("/");
  out += body;
  return out;
}

qstring PathVector::parent() const {
  if (tokens.size() < 2) return qstring();
  // "/a/b" gives "/a"; "b" gives empty.
  return join(tokens.size() - 1);
}

bool PathVector::equals(const PathVector& other) const { return absolute == other.absolute && tokens == other.tokens; }

// ---------------------------------------------------------------------------

CanonicalPathVector::CanonicalPathVector(const qstring& path) { CanonicalPathVector::split(path); }

// Goes through the joined text so the canonical rules below apply to the other vector's
// components.
CanonicalPathVector::CanonicalPathVector(const PathVector& other) { CanonicalPathVector::split(other.join()); }

// When normalize_path gives null, the vector is left empty and relative.
void CanonicalPathVector::split(const qstring& path) {
  if (path.empty()) return;
  char* normal = normalize_path(path.c_str());
  if (!normal) {
    tokens.clear();
    absolute = false;
    return;
  }
  PathVector::split(qstring::adopt(normal));
}

bool CanonicalPathVector::equals(const PathVector& other) const {
  // A canonical other is compared as it is, without building a copy.
  if (other.is_canonical()) return PathVector::equals(other);
  return PathVector::equals(CanonicalPathVector(other));
}

// Compares whole components: "/a" is a strict prefix of "/a/b" but not of "/a" or of "/ab".
bool CanonicalPathVector::is_strict_prefix_of(const CanonicalPathVector& other) const {
  if (tokens.size() >= other.tokens.size()) return false;
  for (size_t i = 0; i < tokens.size(); i++)
    if (!(tokens[i] == other.tokens[i])) return false;
  return true;
}
