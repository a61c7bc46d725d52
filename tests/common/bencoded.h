// The bytes a bencoded value serialises to, as a string: for tests that
// compare encodings or write prepared state files.
#pragma once

#include <string>

#include "foundation/bencoding.h"

inline std::string bencoded(const BencEntity& v) {
  CharBuffer out;
  v.serialize_to(out);
  if (out.size() == 0) return std::string();
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}
