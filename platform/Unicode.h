// Unicode services of the operating system layer: precomposed (NFC) text and
// case-insensitive comparison of UTF-8 texts. The only place that calls ICU.
#pragma once

#include <string>

// The text in precomposed canonical form (NFC). Text that is not well-formed
// UTF-8 comes back byte for byte unchanged, so names read from disk are never
// altered into something that no longer reaches the file. Null gives "".
std::string ToPrecomposedUTF8(const char* text);
std::string ToPrecomposedUTF8(const std::string& text);

// Compares two UTF-8 texts ignoring letter case (full Unicode case folding,
// then code point order): negative, 0 or positive. No normalisation is done:
// a precomposed and a decomposed spelling compare unequal. When either text is
// not well-formed UTF-8 the bytes are compared as they are. Null is "".
int CompareUTF8CaseInsensitive(const char* a, const char* b);
