// Wildcard matching of names against patterns such as "*.txt" or "log?.zip".
#pragma once

// True when the whole text matches the pattern: "?" matches one byte, "*" any
// run of bytes (also none), every other byte itself, case-sensitive. Runs in
// time proportional to pattern length x text length whatever the pattern:
// all pattern positions are followed at once, never by backtracking. A null
// pattern or text is taken as empty.
bool wildcard_match(const char* pattern, const char* text);
