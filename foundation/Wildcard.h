// Wildcard matching of names against patterns such as "*.txt" or "log?.zip".
#pragma once

#include <cstddef>

// True when the whole text matches the pattern: "?" matches one byte, "*" any
// run of bytes (also none), every other byte itself, case-sensitive. A null
// pattern or text is taken as empty. Allocates nothing; at worst pattern
// length x text length steps, whatever the pattern (only the latest "*" is
// ever retried, so there is no exponential backtracking).
bool wildcard_match(const char* pattern, const char* text);
// The same over counted bytes (neither needs a terminating NUL; a NUL byte
// inside is an ordinary byte).
bool wildcard_match_n(const char* pattern, size_t pattern_length, const char* text, size_t text_length);
