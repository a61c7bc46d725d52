// Path texts: normalisation, joining, inside-tests, names and extensions, and
// the normalisation of URL request paths. Paths are UTF-8 with "/" separators.
// Functions returning char* give heap texts (free()).
#pragma once

#include "foundation/templates.h"

// Absolute form with "." and ".." resolved and repeated "/" merged; a relative
// path starts at the working directory. A trailing "/" stays ("/a/." gives
// "/a/", "/a/.." gives "/"). Null input is reported and gives null; null also
// when the working directory cannot be read.
char* normalize_path(const char* path);
// The real path (symbolic links followed); when that fails, normalize_path.
// Null input is reported and gives null.
char* get_full_path(const char* path);
bool is_absolute_path(const char* path);

// A copy of the other when either is empty; otherwise directory (dropped when
// absolute_wins and name begins with "/"), a "/" unless the kept part is empty
// or already ends with "/", then name.
qstring path_join_ex(const qstring& directory, const qstring& name, bool absolute_wins);
qstring path_join(const qstring& directory, const qstring& name);

// path begins with directory, is longer, and the next character is "/".
bool is_subpath(const char* directory, const char* path);
// The canonical form of a is a strict prefix of the canonical form of b.
bool path_is_inside(const qstring& a, const qstring& b);
// path_is_inside, or the canonical forms are equal.
bool path_is_inside_ex(const qstring& a, const qstring& b);

// The text after the last "/" (the whole text when there is none).
const char* get_file_name(const char* path);
// The text after the last "." of the last component; null when it has none.
const char* get_file_extension(const char* path);
// Heap copy without the last "." of the last component and what follows it.
char* strip_extension(const char* path);
// The text up to the next "/" (kept in the calling thread's scratch block until
// its next use), moving *cursor past that "/" and any that follow; the last
// component sets *cursor to null. Null when *cursor is null or at "".
const char* path_next_component(const char** cursor);

// A request path made into a relative path: URL-decoded, the first component
// dropped (the empty text before a leading "/"), then every further non-empty
// component other than "." joined with "/". Returns false, with out empty, when
// a component is ".." or the decoded path holds a NUL byte: the caller answers
// "not found". Example: "/gui/a%20b//./c" gives "gui/a b/c".
bool url_path_normalize(const char* path, qstring& out);

// New heap text of character followed by text.
char* prepend_char(char character, const char* text);
// "<base>.<n>.<extension>" for the first n, counting up from the current time
// in seconds + 1, that names nothing on disk (no file, directory or link). Null base or extension is
// reported and gives null; so does running out of candidates (after 1,000,000).
char* make_unique_file_name(const char* base, const char* extension);
