// Text utilities: in-place cutting, string lists, number parsing, version
// texts, UTF-8 validity and the ownership rules of the slot helpers.
#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "foundation/qvlog.h"

// string_split_at writes a NUL over the first separator and returns what follows it. With no
// separator, or a null text, it returns nullptr and leaves the buffer unchanged.
TEST(StrUtil, SplitCutAndTokens) {
  char kv[] = "name=value";
  EXPECT_STREQ(string_split_at(kv, '='), "value");
  EXPECT_STREQ(kv, "name");
  char whole[] = "name=value";
  EXPECT_EQ(string_split_at(whole, '?'), nullptr);
  EXPECT_STREQ(whole, "name=value");
  EXPECT_EQ(string_split_at(nullptr, '='), nullptr);

  // The doubled comma yields an empty token, so "a,b,,c" gives four tokens with "" as the third.
  char list[] = "a,b,,c";
  char* cursor = list;
  std::vector<std::string> got;
  while (char* t = string_next_token(&cursor, ',')) got.emplace_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
  // Handing out the last token sets the cursor to nullptr, which ends the loop; later calls also
  // return nullptr.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(string_next_token(&cursor, ','), nullptr);

  // string_cut_line ends the line in place, dropping "\r\n" or "\n", and returns where the next
  // line starts. A last line with no line end gives nullptr.
  char lines[] = "one\r\ntwo\nthree";
  char* next = string_cut_line(lines);
  EXPECT_STREQ(lines, "one");
  char* third = string_cut_line(next);
  EXPECT_STREQ(next, "two");
  EXPECT_STREQ(third, "three");
  EXPECT_EQ(string_cut_line(third), nullptr);

  const char* text = "a:b";
  EXPECT_EQ(string_chr_or(text, ':', nullptr), text + 1);
  EXPECT_EQ(string_chr_or(text, '#', text + 3), text + 3);

  char buf[16];
  // string_copy_end returns the address of the NUL it wrote, so "de" is appended at buf + 3
  // without measuring the text first.
  char* end = string_copy_end(buf, "abc");
  EXPECT_EQ(end, buf + 3);
  string_copy_end(end, "de");
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(string_nlen("abcdef", 4), 4u);
  EXPECT_EQ(string_nlen("ab", 4), 2u);
}

TEST(StrUtil, PrefixTests) {
  EXPECT_TRUE(string_starts_with("folder/x", "folder/"));
  EXPECT_FALSE(string_starts_with("Folder/x", "folder/"));
  EXPECT_TRUE(string_starts_with_ci("Folder/x", "FOLDER/"));
  EXPECT_FALSE(string_starts_with_ci("fold", "folder"));
  EXPECT_FALSE(string_starts_with(nullptr, "a"));
  // The count is read after the plain null call, so only the null text given to
  // string_starts_with_ci is shown to add a report.
  uint64_t reports = assert_failed_count();
  EXPECT_FALSE(string_starts_with_ci(nullptr, "a"));
  EXPECT_EQ(assert_failed_count(), reports + 1);
}

TEST(StrUtil, StringLists) {
  // Entries are NUL-terminated and an empty entry closes the list, so index 3, and any index past
  // it, gives nullptr.
  const char list[] = "alpha\0Beta\0gamma\0";  // the literal adds the closing NUL
  EXPECT_STREQ(string_list_at(list, 0), "alpha");
  EXPECT_STREQ(string_list_at(list, 2), "gamma");
  EXPECT_EQ(string_list_at(list, 3), nullptr);
  EXPECT_EQ(string_list_at(list, 9), nullptr);
  EXPECT_EQ(string_list_index(list, "Beta", true), 1);
  EXPECT_EQ(string_list_index(list, "beta", true), -1);
  EXPECT_EQ(string_list_index(list, "beta", false), 1);
  EXPECT_EQ(string_list_index(list, nullptr, true), -1);
  uint64_t reports = assert_failed_count();
  // A negative index is reported yet still answers with the first entry; a null list is reported
  // and gives -1.
  EXPECT_STREQ(string_list_at(list, -1), "alpha");
  EXPECT_EQ(string_list_index(nullptr, "a", true), -1);
  EXPECT_EQ(assert_failed_count(), reports + 2);
}

// parse_int64 answers 0 for a whole number, 1 for a number followed by other text (one trailing
// space, or "0x" with no hex digit), and 2 for no number or one outside int64_t. A leading "0x"
// selects hex and a leading 0 selects octal.
TEST(StrUtil, ParseSigned) {
  struct Case {
    const char* text;
    int code;
    int64_t value;
  } cases[] = {
      {"0x10", 0, 16},
      {"010", 0, 8},
      {"  -42", 0, -42},
      {"+7", 0, 7},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"12abc", 1, 0},
      {"12 ", 1, 0},
      {"0x", 1, 0},
      {"99999999999999999999", 2, 0},
      {"9223372036854775808", 2, 0},
      {"abc", 2, 0},
      {"", 2, 0},
      {"  ", 2, 0},
  };
  for (const Case& c : cases) {
    // Starting at 12345 shows that the output is written only when the code is 0.
    int64_t v = 12345;
    EXPECT_EQ(parse_int64(c.text, &v), c.code) << c.text;
    EXPECT_EQ(v, c.code == 0 ? c.value : 12345) << c.text;  // written only on success
  }
  int64_t v = 0;
  EXPECT_EQ(parse_int64(nullptr, &v), 2);
  // string_to_int64 reads decimal only and stops at the first non-digit, so "0x10" yields the 0
  // before the x. Text with no number gives 0.
  EXPECT_EQ(string_to_int64("0x10"), 0);  // base 10 only
  EXPECT_EQ(string_to_int64("-17 apples"), -17);
  EXPECT_EQ(string_to_int64("none"), 0);
}

TEST(StrUtil, ParseUnsigned) {
  struct Case {
    const char* text;
    int code;
    uint64_t value;
  } cases[] = {
      {"18446744073709551615", 0, UINT64_MAX},
      {"-1", 0, UINT64_MAX},  // negated modulo 2^64, as strtoull does
      {"0xff", 0, 255},
      {"18446744073709551616", 2, 0},
      {"5x", 1, 0},
      {"", 2, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 7;
    EXPECT_EQ(parse_uint64(c.text, &v), c.code) << c.text;
    EXPECT_EQ(v, c.code == 0 ? c.value : 7u) << c.text;
  }
}

// Packing is major << 24 | minor << 16 | patch, so "2.3.7" gives 0x2030007 and "1.0.89" gives
// 0x1000059. Groups split at '.' or ',', and blanks and line ends around the text are ignored.
// Groups past the third are checked, then dropped. No group is masked, so a minor of 256 lands in
// the major byte.
TEST(StrUtil, PackedVersion) {
  struct Case {
    const char* text;
    int32_t packed;
  } cases[] = {
      {"2.3.7", 0x2030007},
      {"2.3.7.451", 0x2030007},
      {"1.3", 0x1030000},
      {" 1.0.89 ", 0x1000059},
      {"\t1,2,3\r\n", 0x1020003},
      {"1.2.3.4.5", 0x1020003},
      {"1.2.3.4.5.", 0x1020003},  // an empty sixth group holds no digit
      {"1.2.3.4.5.6", -1},
      {"1.a", -1},
      {"v1.2", -1},
      {"", -1},
      {"   ", -1},
      {"1.2.3.4.5.6.7.8.9.10.1", -1},  // longer than 20 bytes
      {"0.256", 0x1000000},            // a group above 255 spills over
      // Groups have no limit; a huge one wraps (well defined) instead of overflowing.
      {"99999999999999999999", static_cast<int32_t>(0xFF000000u)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_packed_version(c.text), c.packed) << c.text;
  EXPECT_EQ(parse_packed_version(nullptr), -1);
}

TEST(StrUtil, Utf8Validity) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBE", true},      // U+10FFFE
      {"\xF4\x8F\xBF\xBF", false},     // U+10FFFF
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xC0\x80", true},              // overlong forms are not examined
      {"\xF8\x80\x80\x80\x80", true},  // a 5-byte overlong form of 0
      {"\x80", false},                 // stray continuation byte
      {"\xC3", false},                 // cut short by the end of the text
      {"\xE2\x82", false},
      {"a\xC3(", false},
      {"\xFE", false},
      {"\xFF\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;

  uint32_t cp = 99;
  // The length bounds the decoder: the same bytes decode with a length of 3 but fail with 2, and a
  // failure sets the code point to 0.
  EXPECT_TRUE(decode_utf8_char(reinterpret_cast<const unsigned char*>("\xE2\x82\xAC"), 3, &cp));
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_FALSE(decode_utf8_char(reinterpret_cast<const unsigned char*>("\xE2\x82\xAC"), 2, &cp));
  EXPECT_EQ(cp, 0u);

  int error = 5;
  // DecodeEncodedString returns its input as it is either way and signals only through error: 0
  // when the text is valid, -1 when a sequence is cut short.
  EXPECT_EQ(DecodeEncodedString("\xC3\xA9", &error), "\xC3\xA9");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(DecodeEncodedString("\xC3", &error), "\xC3");
  EXPECT_EQ(error, -1);
}

TEST(StrUtil, TrimAndReplace) {
  // Only the ends are trimmed, so the inner space stays; a text made only of blanks and line ends
  // becomes empty.
  EXPECT_EQ(string_trim(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(string_trim(" \r\n\t"), "");
  EXPECT_EQ(string_trim_chars("xxabxyx", "xy"), "ab");
  EXPECT_EQ(string_trim_chars("xyyx", "xy"), "");

  qstring s = "a-b-c";
  int64_t at = 0;
  // The search starts at offset 2, so the dash at 1 is skipped and the one at 3 is replaced. at
  // gets that offset, or -1 when nothing is found.
  EXPECT_TRUE(string_replace_first(s, "-", "+", 2, &at));
  EXPECT_EQ(s, "a-b+c");
  EXPECT_EQ(at, 3);
  EXPECT_FALSE(string_replace_first(s, "-", "+", 2, &at));
  EXPECT_EQ(at, -1);
  EXPECT_FALSE(string_replace_first(s, "-", "+", 99, &at));
  uint64_t reports = assert_failed_count();
  // Replacing a text by itself returns true but adds one report.
  EXPECT_TRUE(string_replace_first(s, "a", "a", 0, &at));
  EXPECT_EQ(assert_failed_count(), reports + 1);
}

TEST(StrUtil, SlotOwnership) {
  char* slot = nullptr;
  // A null source stores an empty string, not a null slot.
  string_assign_dup(&slot, nullptr);
  EXPECT_STREQ(slot, "");
  string_assign_dup(&slot, "abc");
  EXPECT_STREQ(slot, "abc");
  uint64_t reports = assert_failed_count();
  string_assign_dup(&slot, slot);  // own string: reported, left empty
  EXPECT_STREQ(slot, "");
  EXPECT_EQ(assert_failed_count(), reports + 1);

  // string_assign_take keeps the given pointer without copying it; an empty text or nullptr leaves
  // the slot null.
  string_assign_take(&slot, string_dup("taken"));
  EXPECT_STREQ(slot, "taken");
  string_assign_take(&slot, slot);  // own string: reported, nothing changes
  EXPECT_STREQ(slot, "taken");
  EXPECT_EQ(assert_failed_count(), reports + 2);
  string_assign_take(&slot, string_dup(""));
  EXPECT_EQ(slot, nullptr);
  string_assign_take(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);

  // string_assign_take2 instead stores an empty string for nullptr, and empties the slot when
  // handed its own pointer.
  string_assign_take2(&slot, nullptr);
  EXPECT_STREQ(slot, "");
  string_assign_take2(&slot, string_dup("x"));
  EXPECT_STREQ(slot, "x");
  string_assign_take2(&slot, slot);
  EXPECT_STREQ(slot, "");
  free_and_null(&slot);
  EXPECT_EQ(slot, nullptr);
}

TEST(StrUtil, CopiesAndCodePages) {
  uint64_t reports = assert_failed_count();
  // Each null source here is reported. string_dup(nullptr) is not reported, since the only later
  // report comes from code page 1252.
  EXPECT_EQ(string_dup_len(nullptr, 3), nullptr);
  EXPECT_EQ(encoded_string_dup(nullptr, nullptr), nullptr);
  EXPECT_EQ(assert_failed_count(), reports + 2);
  EXPECT_EQ(string_dup(nullptr), nullptr);

  char* part = string_dup_len("abcdef", 3);
  EXPECT_STREQ(part, "abc");
  free(part);

  size_t length = 99;
  // With an explicit length, all five bytes, the NUL included, are copied and a closing NUL is
  // added, six bytes in all.
  char* cp = convert_code_page(0, "ab\0cd", 5, &length);
  EXPECT_EQ(length, 2u);  // up to the first NUL of the result
  EXPECT_EQ(memcmp(cp, "ab\0cd", 6), 0);
  free(cp);
  cp = convert_code_page(1, "xyz", -1, &length);
  EXPECT_STREQ(cp, "xyz");
  EXPECT_EQ(length, 3u);
  free(cp);
  cp = convert_code_page(1252, "q", -1, &length);  // reported, copied the same
  EXPECT_STREQ(cp, "q");
  EXPECT_EQ(assert_failed_count(), reports + 3);
  free(cp);
  EXPECT_EQ(convert_code_page(0, nullptr, 3, &length), nullptr);
}

TEST(StrUtil, CompareIgnoringCase) {
  EXPECT_EQ(string_compare_ci("Hello", "hELLO"), 0);
  EXPECT_LT(string_compare_ci("apple", "Banana"), 0);
  EXPECT_GT(string_compare_ci("b", "A"), 0);
  // Non-ASCII letters fold too.
  EXPECT_EQ(string_compare_ci("\xC3\x89"
                              "cole",
                              "\xC3\xA9"
                              "COLE"),
            0);                                                                             // École / éCOLE
  EXPECT_EQ(string_compare_ci("\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"), 0);  // МИР / мир
  // Not valid UTF-8: plain byte comparison.
  EXPECT_NE(string_compare_ci("A\xFF", "a\xFF"), 0);
  // Without valid UTF-8 the bytes are compared as they stand, with even ASCII left unfolded, so
  // "A\xFF" differs from "a\xFF" while identical bytes are equal.
  EXPECT_EQ(string_compare_ci("a\xFF", "a\xFF"), 0);
  EXPECT_EQ(string_compare_ci(nullptr, ""), 0);
}

TEST(StrUtil, ShutdownFlag) {
  // The flag is process-wide and only ever set; this test process never
  // shuts down otherwise.
  set_shutdown_flag();
  EXPECT_TRUE(is_shutting_down());
}
