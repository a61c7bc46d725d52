// Small text operations: copies, in-place cutting, string lists, number
// parsing, trimming, UTF-8 checks and packed version numbers. Unicode case
// folding is the platform layer's; everything else here is plain bytes.
#include "foundation/strutil.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Unicode.h"

size_t string_nlen(const char* text, size_t max) { return text ? strnlen(text, max) : 0; }

// A null source is reported and refused. Exactly n bytes are copied, so embedded NULs are copied
// too. The caller frees the result with free().
char* string_dup_len(const char* bytes, size_t n) {
  if (!bytes) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  char* p = static_cast<char*>(malloc(n + 1));
  // An allocation failure aborts, so callers never receive null for a non-null source.
  if (!p) abort();
  memcpy(p, bytes, n);
  p[n] = 0;
  return p;
}

char* string_dup(const char* text) { return text ? string_dup_len(text, strlen(text)) : nullptr; }

char* path_dup(const char* path) { return string_dup(path); }

const char* utf8_from_native(const char* text) { return text; }

// The destination must have room for strlen(text) + 1 bytes. Returning the NUL's address lets
// calls be chained to join texts without scanning each one again.
char* string_copy_end(char* destination, const char* text) {
  size_t n = strlen(text);
  memcpy(destination, text, n + 1);
  return destination + n;
}

char* string_split_at(char* text, char c) {
  if (!text) return nullptr;
  char* p = strchr(text, c);
  // strchr finds the terminating NUL when c is 0, so that case is refused after the search and the
  // text stays whole.
  if (!p || c == 0) return nullptr;
  *p = 0;
  return p + 1;
}

const char* string_chr_or(const char* text, char c, const char* fallback) {
  const char* p = text ? strchr(text, c) : nullptr;
  return p ? p : fallback;
}

char* string_chr_or(char* text, char c, char* fallback) {
  char* p = text ? strchr(text, c) : nullptr;
  return p ? p : fallback;
}

char* string_cut_line(char* text) {
  if (!text) return nullptr;
  char* lf = strchr(text, '\n');
  if (!lf) return nullptr;
  // lf > text is checked before lf[-1] is read, so a line feed at the very start reads nothing
  // before the buffer. "a\r\nb" becomes "a" and the call returns "b".
  if (lf > text && lf[-1] == '\r') lf[-1] = 0;
  *lf = 0;
  return lf + 1;
}

char* string_next_token(char** cursor, char separator) {
  if (!cursor || !*cursor) return nullptr;
  char* token = *cursor;
  // A separator of 0 never cuts, so the whole remaining text is returned as the last token.
  char* sep = separator ? strchr(token, separator) : nullptr;
  if (sep) {
    *sep = 0;
    *cursor = sep + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}

bool string_starts_with(const char* text, const char* prefix) {
  if (!text || !prefix) return false;
  // An empty prefix matches every non-null text, because strncmp over 0 bytes gives 0.
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool string_starts_with_ci(const char* text, const char* prefix) {
  if (!text || !prefix) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

int string_compare_ci(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  // The fallback strcmp is case-sensitive, so a pair with an invalid text is ordered by raw bytes.
  if (!is_valid_utf8(a) || !is_valid_utf8(b)) return strcmp(a, b);
  return CompareUTF8CaseInsensitive(a, b);
}

int string_list_index(const char* list, const char* text, bool case_sensitive) {
  if (!list) {
    assert_failed(__FILE__, __LINE__);
    return -1;
  }
  if (!text) return -1;
  // Each entry is skipped by its length plus its NUL, and the empty entry ends the walk. For the
  // list "a\0b\0\0" and the text "b", the second entry matches and the result is 1.
  for (int i = 0; *list; i++) {
    if ((case_sensitive ? strcmp(list, text) : strcasecmp(list, text)) == 0) return i;
    list += strlen(list) + 1;
  }
  return -1;
}

const char* string_list_at(const char* list, int i) {
  if (!list) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  if (i < 0) {
    assert_failed(__FILE__, __LINE__);
    i = 0;
  }
  // The walk stops early at the empty terminator, so an index past the end lands on it and gives
  // null.
  for (; i > 0 && *list; i--) list += strlen(list) + 1;
  return *list ? list : nullptr;
}

int64_t string_to_int64(const char* text) { return text ? strtoll(text, nullptr, 10) : 0; }

// strto(u)ll with the three outcomes the callers tell apart.
template <typename T, typename F>
static int parse_number(const char* text, T* value, F convert) {
  if (!text) return kParseInvalid;
  char* end = nullptr;
  // errno is cleared first because strtoll and strtoull only set it on overflow. A leftover ERANGE
  // would otherwise reject a good number.
  errno = 0;
  T v = convert(text, &end, 0);
  // end == text means no digits were read, as with "" or "x1". "12x" reads 12 and leaves end on
  // "x", which gives kParseTrailing with *value untouched.
  if (end == text || errno == ERANGE) return kParseInvalid;
  if (*end) return kParseTrailing;
  *value = v;
  return kParseOk;
}

int parse_int64(const char* text, int64_t* value) {
  return parse_number<int64_t>(text, value,
                               [](const char* s, char** e, int b) { return static_cast<int64_t>(strtoll(s, e, b)); });
}

int parse_uint64(const char* text, uint64_t* value) {
  return parse_number<uint64_t>(
      text, value, [](const char* s, char** e, int b) { return static_cast<uint64_t>(strtoull(s, e, b)); });
}

void free_and_null(char** slot) {
  free(*slot);
  *slot = nullptr;
}

void string_assign_dup(char** slot, const char* text) {
  if (text && text == *slot) {
    assert_failed(__FILE__, __LINE__);
    text = nullptr;
  }
  // The copy is made before the old string is freed, so a text that lies inside the old string is
  // still readable while it is copied.
  char* copy = string_dup(text ? text : "");
  free(*slot);
  *slot = copy;
}

void string_assign_take(char** slot, char* text) {
  if (text && text == *slot) {
    assert_failed(__FILE__, __LINE__);
    // Freeing the old string here would also free text, so the call stops instead.
    return;
  }
  free(*slot);
  *slot = nullptr;
  // An empty text is freed instead of stored, which is why the slot ends up null for "".
  if (text && *text)
    *slot = text;
  else
    free(text);
}

void string_assign_take2(char** slot, char* text) {
  // When text is the slot's own string, freeing the slot frees text as well, so a fresh empty copy
  // takes its place.
  if (!text || text == *slot) {
    free(*slot);
    *slot = string_dup("");
    return;
  }
  free(*slot);
  *slot = text;
}

// ---------------------------------------------------------------------------

qstring string_trim_chars(const qstring& s, const char* set) {
  if (!set) set = "";
  size_t first = s.find_first_not_of(set);
  // npos means s is empty or holds only set bytes. Otherwise a byte outside set exists, so last >=
  // first and the length last - first + 1 is at least 1.
  if (first == std::string::npos) return qstring();
  size_t last = s.find_last_not_of(set);
  return qstring(s.c_str() + first, last - first + 1);
}

qstring string_trim(const qstring& s) { return string_trim_chars(s, " \r\n\t"); }

bool string_replace_first(qstring& s, const char* from, const char* to, size_t start, int64_t* position) {
  if (position) *position = -1;
  if (!from || !*from) return false;
  if (!to) to = "";
  if (strcmp(from, to) == 0) assert_failed(__FILE__, __LINE__);
  // A start past the end counts as no match. Equal from and to are reported but are still
  // replaced.
  size_t at = start <= s.size() ? s.find(from, start) : std::string::npos;
  if (at == std::string::npos) return false;
  s.replace(at, strlen(from), to);
  if (position) *position = static_cast<int64_t>(at);
  return true;
}

int32_t parse_packed_version(const char* text) {
  // Texts longer than 20 bytes before trimming are refused; strnlen with a limit of 21 stops
  // reading there.
  if (!text || strnlen(text, 21) > 20) return -1;
  qstring t = string_trim(qstring(text));
  if (t.empty() || t[0] < '0' || t[0] > '9') return -1;
  // Group values grow without limit as the format allows; unsigned arithmetic
  // keeps an absurd group well defined (it wraps instead of overflowing).
  uint32_t group[3] = {0, 0, 0};
  int g = 0;
  // Each '.' or ',' moves to the next group. Digits are accepted up to the fifth group, but only
  // the first three groups are kept. A digit in a sixth group, or any other byte, gives -1.
  for (char c : t) {
    if (c == '.' || c == ',') {
      g++;
    } else if (c >= '0' && c <= '9') {
      if (g > 4) return -1;
      if (g < 3) group[g] = group[g] * 10 + static_cast<uint32_t>(c - '0');
    } else {
      return -1;
    }
  }
  // Groups are added, not masked. "2.3.7" packs to 33554432 + 196608 + 7 = 33751047, while a minor
  // of 256 or more carries into the major bits.
  uint32_t packed = (group[0] << 24) + (group[1] << 16) + group[2];
  return static_cast<int32_t>(packed);
}

// ---------------------------------------------------------------------------

bool decode_utf8_char(const unsigned char* bytes, int length, uint32_t* code_point) {
  static const unsigned char kMask[7] = {0, 0x80, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  static const unsigned char kPrefix[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  *code_point = 0;
  if (!bytes || length < 1 || length > 6) return false;
  // The mask keeps the lead byte's length bits and the 0 that ends them. For length 2 this tests
  // for 110xxxxx and keeps the low five bits, so C3 A9 decodes to (0x03 << 6) | 0x29 = 0xE9.
  if ((bytes[0] & kMask[length]) != kPrefix[length]) return false;
  uint32_t cp = bytes[0] & static_cast<unsigned char>(~kMask[length]);
  for (int i = 1; i < length; i++) {
    // A NUL is not 10xxxxxx, so a sequence cut short by the end of a C string
    // fails here before any byte after the NUL is read.
    if ((bytes[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (bytes[i] & 0x3F);
  }
  *code_point = cp;
  return true;
}

bool is_valid_utf8(const char* text) {
  if (!text) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    int length = 1;
    if (*p >= 0x80) {
      length = 0;
      // The length is the count of leading 1 bits in the lead byte, so 0xC3 gives 2. A lone
      // continuation byte gives 1, and 0xFE or 0xFF give 7 or 8; all of these are rejected.
      for (unsigned char b = *p; b & 0x80; b = static_cast<unsigned char>(b << 1)) length++;
      if (length < 2 || length > 6) return false;
    }
    uint32_t cp;
    if (!decode_utf8_char(p, length, &cp)) return false;
    // The range and surrogate checks run on the decoded value, so overlong forms are not caught.
    if (cp > 0x10FFFE || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

qstring DecodeEncodedString(const char* text, int* error) {
  // A null text counts as valid and yields the empty string.
  if (error) *error = is_valid_utf8(text) ? 0 : -1;
  return qstring(text);
}

char* native_to_utf8(const char* text, size_t* length, int* error) {
  if (error) *error = 0;
  char* copy = string_dup(text);
  if (length) *length = copy ? strlen(copy) : 0;
  return copy;
}

char* encoded_string_dup(const char* text, int* error) {
  if (!text) {
    assert_failed(__FILE__, __LINE__);
    if (error) *error = -1;
    return nullptr;
  }
  if (error) *error = is_valid_utf8(text) ? 0 : -1;
  return string_dup(text);
}

qstring decode_encoded_string(const qstring& text, int* error) {
  // adopt copies the heap copy into the qstring and then frees it.
  return qstring::adopt(encoded_string_dup(text.c_str(), error));
}

char* convert_code_page(int code_page, const char* bytes, int64_t n, size_t* length) {
  if (length) *length = 0;
  if (!bytes) return nullptr;
  if (code_page != 0 && code_page != 1) assert_failed(__FILE__, __LINE__);
  // A negative n treats the bytes as a C string; any other n copies exactly n bytes.
  size_t count = n < 0 ? strlen(bytes) : static_cast<size_t>(n);
  char* out = string_dup_len(bytes, count);
  // The length is strlen of the copy, not count, so bytes after an embedded NUL stay in the block
  // but are not counted.
  if (length) *length = strlen(out);
  return out;
}

bool is_host_name_text(const char* text, size_t length) {
  // Only length bytes are read, so the text need not end in a NUL.
  if (!text || length == 0 || length > 253) return false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

static std::atomic<bool> g_shutting_down{false};

// The default sequentially consistent atomics let any thread set or read the flag without a lock.
// Nothing here resets it to false.
void set_shutdown_flag() { g_shutting_down.store(true); }
bool is_shutting_down() { return g_shutting_down.load(); }
