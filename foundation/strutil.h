// Small text operations shared by the whole core: C-string copies and in-place
// cutting, string lists, number parsing with error codes, trimming, UTF-8
// checks, packed version numbers and the process-wide shutting-down flag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

// ---------------------------------------------------------------------------
// C strings. "Heap" results are malloc'ed and freed by the caller with free().

// Length up to the first NUL, at most max (0 for null).
size_t string_nlen(const char* text, size_t max);
// New heap text of the n bytes and a NUL; a null source is reported, null.
char* string_dup_len(const char* bytes, size_t n);
// New heap copy; null gives null.
char* string_dup(const char* text);
// The same for a native path (native text is UTF-8 here).
char* path_dup(const char* path);
// Native text is UTF-8: the text itself.
const char* utf8_from_native(const char* text);
// Copies text with its NUL into destination; returns the address of that NUL.
char* string_copy_end(char* destination, const char* text);

// Cuts the text in place at the first c and returns the text after it; null
// (text left whole) when c does not occur or the text is null.
char* string_split_at(char* text, char c);
// Address of the first c in text, else fallback.
const char* string_chr_or(const char* text, char c, const char* fallback);
char* string_chr_or(char* text, char c, char* fallback);
// Cuts the text in place at the first line feed (and a carriage return just
// before it); returns the next line, or null when there is no line feed.
char* string_cut_line(char* text);
// Token from *cursor up to the next separator, which becomes a NUL; the cursor
// moves after it. The last token sets the cursor to null; a null cursor gives null.
char* string_next_token(char** cursor, char separator);

// A host name as configuration texts and key suffixes may carry it: 1 to 253
// bytes of ASCII letters, digits, "-" and ".". Anything else (line breaks,
// spaces, control bytes) could change a proxy request it is put into.
bool is_host_name_text(const char* text, size_t length);

// Prefix tests. The case-insensitive one ignores ASCII case only; a null
// argument to it is reported. Both give false for null.
bool string_starts_with(const char* text, const char* prefix);
bool string_starts_with_ci(const char* text, const char* prefix);
// Compares two UTF-8 texts ignoring letter case (full Unicode case folding):
// negative, 0 or positive. When either is not valid UTF-8 the bytes are
// compared as they are. Null counts as the empty text.
int string_compare_ci(const char* a, const char* b);

// A string list: NUL-terminated strings ended by an empty string.
// Index of text in the list (exactly, or ignoring ASCII case); -1 when absent
// or text is null; a null list is reported, -1.
int string_list_index(const char* list, const char* text, bool case_sensitive);
// The i-th string; null past the end; a negative i is reported and gives the first.
const char* string_list_at(const char* list, int i);

// Decimal value as strtoll base 10 reads it; 0 when there is no number.
int64_t string_to_int64(const char* text);
// Result codes of parse_int64 / parse_uint64.
enum : int { kParseOk = 0, kParseTrailing = 1, kParseInvalid = 2 };
// Signed 64-bit number as strtoll base 0 reads it ("0x" hexadecimal, leading 0
// octal, else decimal; leading white space and a sign accepted).
// 0: ok, *value set; 1: text left over after the number; 2: out of range, or no
// number at all (empty and null texts included). *value is written only on 0.
int parse_int64(const char* text, int64_t* value);
// The same as strtoull reads it (a leading minus negates modulo 2^64).
int parse_uint64(const char* text, uint64_t* value);

// Frees the heap string in *slot and sets it to null.
void free_and_null(char** slot);
// *slot := heap copy of text (null gives ""); the old string is freed. Passing
// the slot's own string is reported and leaves an empty text.
void string_assign_dup(char** slot, const char* text);
// *slot takes over the heap string text: a non-empty text replaces (and frees)
// the old one; a null or empty text frees both and leaves the slot null.
// Passing the slot's own string is reported and changes nothing.
void string_assign_take(char** slot, char* text);
// The same for a slot that is never null: a null text, or the slot's own
// string, leaves a new empty text.
void string_assign_take2(char** slot, char* text);

// ---------------------------------------------------------------------------
// Strings

// Copy without leading and trailing " \r\n\t".
qstring string_trim(const qstring& s);
// Copy without leading and trailing bytes of set.
qstring string_trim_chars(const qstring& s, const char* set);
// Replaces the first occurrence of from at or after start by to; *position
// (optional) gets its index, or -1 when there is none. Equal from and to are
// reported. An empty from replaces nothing.
bool string_replace_first(qstring& s, const char* from, const char* to, size_t start, int64_t* position);
// Packed version number (major << 24 | minor << 16 | build) of a text such as
// "2.3.7", or -1 when it is not a version text.
int32_t parse_packed_version(const char* text);

// ---------------------------------------------------------------------------
// Encoded text. Native text is UTF-8: conversions copy, the checks still run.

// Decodes one sequence of the given length (1 to 6) starting at bytes. The
// lead byte must carry the prefix of that length and each further byte must be
// 10xxxxxx; a NUL ends the check early (failure), so no byte past a NUL is read.
bool decode_utf8_char(const unsigned char* bytes, int length, uint32_t* code_point);
// Whether the whole C string is well formed: sequences of 1 to 6 bytes, code
// points up to 0x10FFFE, no surrogates. Overlong forms pass. Null and "" pass.
bool is_valid_utf8(const char* text);
// The text unchanged; *error is 0 when it is valid UTF-8, -1 otherwise.
qstring DecodeEncodedString(const char* text, int* error);
// New heap UTF-8 copy of a native text; length and error 0 (both optional).
char* native_to_utf8(const char* text, size_t* length, int* error);
// New heap copy of an encoded text (error as DecodeEncodedString); null is
// reported and gives null.
char* encoded_string_dup(const char* text, int* error);
qstring decode_encoded_string(const qstring& text, int* error);
// New heap text of n bytes (n = -1: up to the first NUL) with a NUL added.
// Code pages 0 and 1 copy; another is reported and copied the same. *length is
// the length of the result up to its first NUL. Null bytes give null.
char* convert_code_page(int code_page, const char* bytes, int64_t n, size_t* length);

// ---------------------------------------------------------------------------
// Process-wide shutting-down flag (false at start).
void set_shutdown_flag();
bool is_shutting_down();
