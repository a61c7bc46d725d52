// The name of a browser's web session: 20 characters of a 62-letter
// alphabet, carried in the "GUID=" cookie and in "sessionid" parameters.
// New names come from the system's random source.
#pragma once

#include <cstddef>

struct WebUIGuid {
  static constexpr size_t kLength = 20;

  // All zero when cleared; a NUL always follows the 20 characters.
  char chars[kLength + 1] = {};

  void clear();
  bool empty() const { return chars[0] == 0; }
  const char* c_str() const { return chars; }
  // 20 alphabet characters followed by ';' or the end of the text; anything
  // else fails and leaves the name unchanged.
  bool parse(const char* text);
  // A fresh random name (every letter equally likely). False, with the name
  // cleared, when the random source gave nothing.
  bool generate();

  bool operator==(const WebUIGuid& o) const;
  bool operator<(const WebUIGuid& o) const;
};
