// Text codecs: Base64 (standard and URL-safe alphabets, optional line breaks),
// Base32 (RFC 4648 alphabet, no padding, a forgiving decoder for keys typed by
// people), percent-encoding of URL parts, and hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

// New heap text (free()), always padded with "="; with line_breaks "\r\n"
// follows every 60 characters and ends a last line that is not empty.
// *out_length (optional) excludes the NUL.
char* base64_encode(const void* bytes, size_t length, size_t* out_length, bool line_breaks, bool url_safe);
// Decodes either alphabet (also mixed), skipping tab, LF, VT, CR and blank;
// trailing "=" are dropped and an inner "=" ends the input. Returns the number
// of bytes written, or -1 for an empty text, another character, a single
// stray character at the end, or a buffer smaller than 3/4 of the text.
int base64_decode(uint8_t* out, size_t out_size, const char* text, size_t text_length);

// "A".."Z", "2".."7", most significant bit first, no padding.
qstring base32_encode(const Vector<uint8_t>& bytes);
qstring base32_encode(const void* bytes, size_t length);
// Letters of either case; "0" is read as O, "1" as L, "8" as B; tab, LF, CR,
// blank and "-" are skipped; bits that do not fill a last byte are dropped.
// Any other character gives an empty vector.
Vector<uint8_t> base32_decode(const char* text);

// Keeps A-Z a-z 0-9 "-" "." "_" "~"; every other byte becomes "%XX" (upper case).
qstring url_encode(const char* text);
qstring url_encode_bytes(const void* bytes, size_t length);
// Decodes in place and NUL-terminates: "+" becomes a blank and "%" with two
// hexadecimal digits (either case) the byte they spell; a "%" not followed by
// two hexadecimal digits stays as it is. Returns the new length.
size_t url_decode(char* text);
// The same for a string; a decoded NUL ends the string. Returns the new length.
size_t url_decode_string(qstring& text);
// New heap text with each blank as "%20"; *out_length (optional) excludes the NUL.
char* url_encode_spaces(const char* text, size_t* out_length);

// Upper-case hexadecimal text of the bytes.
qstring hex_encode(const void* bytes, size_t length);
// Appends one byte per pair of characters, each pair read as a base-16 number
// that a non-hexadecimal character ends early. An odd length is reported and
// its last character decoded alone. Returns length / 2.
size_t hex_decode(const char* text, Vector<uint8_t>& out);
// Decodes the first `length` characters of text (length / 2 bytes into out).
// False for an odd length, for a text that ends before `length` characters or
// goes on after them, and in strict mode for a non-hexadecimal character (which
// counts as 0 otherwise). Never reads past the text's NUL.
bool hex_to_bytes(uint8_t* out, const char* text, size_t length, bool strict);
