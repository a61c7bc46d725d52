// The shell's text forms: sizes, percentages and remaining times in the core
// formatter's forms, the formatter's output cut to the shell's 255 bytes,
// and prefixes added or taken off.
#pragma once

#include <cstdint>

#include "foundation/strfmt.h"
#include "foundation/templates.h"

// The core formatter's "%:.1d" of a percentage.
qstring StringForPercent(uint32_t percent);
// A byte count with its unit ("%Z").
qstring StringForSize(uint64_t bytes);
// "" for 0; "∞" above 125,798,399 s; otherwise the core's duration text.
qstring StringForEta(uint64_t seconds);

// The core formatter's output of the format, cut at 255 bytes.
template <typename... A>
qstring SpecialFormat(const char* fmt, const A&... args) {
  char buffer[256];
  format_buf(buffer, sizeof buffer, fmt, args...);
  return qstring(buffer);
}

// The prefix followed by the text.
qstring AddPrefix(const qstring& text, const qstring& prefix);
// The text after the first occurrence of the prefix (wherever it stands);
// the text unchanged when it does not hold the prefix.
qstring RemovePrefix(const qstring& text, const qstring& prefix);
