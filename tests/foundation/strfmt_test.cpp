// The formatter: every conversion's text, the typed-argument rules, cutting
// at the sink's limit, and texts far larger than a stack buffer.
#include "foundation/strfmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/SockAddr.h"
#include "foundation/qvlog.h"

namespace {

// Formats into a large fixed buffer; the result keeps embedded NULs.
template <typename... A>
std::string F(const char* fmt, const A&... args) {
  // The buffer is static and reused on every call. The std::string is copied from it using the
  // returned count rather than strlen, so NUL bytes written by "%c" or "%m" survive.
  static char buf[8192];
  int n = format_buf(buf, sizeof buf, fmt, args...);
  return std::string(buf, static_cast<size_t>(n));
}

struct Case {
  std::string got;
  std::string want;
};

// Rows are formatted when the array is built, so a failure reports the row index together with the
// wanted text.
void check_table(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i << ": want \"" << cases[i].want << '"';
}
// The element count comes from sizeof, so the argument must be a real array, not a pointer.
#define CHECK_TABLE(t) check_table(t, sizeof(t) / sizeof(t[0]))

// A text that does not parse fails the test but still returns the address.
SockAddr addr(const char* text) {
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

}  // namespace

TEST(StrFmt, Integers) {
  // 2^40 = 1099511627776 has all its low 32 bits zero, so reading only 32 bits prints 0, and
  // two40+5 prints 5.
  const uint64_t two40 = uint64_t{1} << 40;
  // For a worked case, 3000000000 read as a signed 32-bit value is 3000000000 − 4294967296 =
  // −1294967296. With ":", the digits are zero-filled to precision+1, so 5 at precision 2 becomes
  // "005" and then "0.05".
  const Case cases[] = {
      {F("%d|%i|%u", 42, -7, 7u), "42|-7|7"},
      {F("%5d", -3), "   -3"},
      {F("%-5d|", -3), "-3   |"},
      {F("%05d", -3), "-0003"},
      {F("%-05d|", -3), "-0003|"},  // "0" wins over "-"
      {F("%+d %+d % d %+u", 5, -5, 5, 5u), "+5 -5  5 5"},
      {F("%.4d|%6.3d", 7, -7), "0007|  -007"},
      {F("%#x", 255), "0xff"},
      {F("%#o", 8), "0x10"},
      {F("%x %X %o %b", 0xBEEF, 0xBEEF, 8, 5), "beef BEEF 10 101"},
      {F("%#06x", 10), "0x000a"},
      {F("%Lu", two40), "1099511627776"},
      {F("%lu", two40), "0"},  // without "L" only the low 32 bits are read
      {F("%u", two40 + 5), "5"},
      {F("%Ld", -3), "-3"},  // an int sign-extends to 64 bits
      {F("%Lx", -1), "ffffffffffffffff"},
      {F("%lld", INT64_MIN), "-9223372036854775808"},
      {F("%d", 3000000000u), "-1294967296"},
      {F("%u", -1), "4294967295"},
      {F("%Lu", UINT64_MAX), "18446744073709551615"},
      {F("%Lb", uint64_t{1} << 63), "1" + std::string(63, '0')},
      {F("%d %d %d", true, 'A', static_cast<short>(-2)), "1 65 -2"},
      {F("%*d|%-*d|%*d|", 4, 1, 3, 2, -3, 3), "   1|2  |3  |"},
      {F("%.*d|%.*d", 3, 5, -1, 5), "005|5"},
      {F("%c|%3c|%-3c|", 'x', 'y', 'z'), "x|  y|z  |"},
      // ":" fixed point: a decimal point before the last precision digits.
      {F("%:.2d %:.2d %:.2d %:.0d", 12345, 45, 5, 7), "123.45 0.45 0.05 7."},
      {F("%:.2d|%:8.2d|%:.3Lu", -5, 12345, uint64_t{1234567}), "-0.05|  123.45|1234.567"},
      {F("%:.2d", 0), "0.00"},
  };
  CHECK_TABLE(cases);
}

TEST(StrFmt, TextsAndBlobs) {
  const unsigned char hash[20] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13};
  const unsigned char* no_hash = nullptr;
  Vector<uint8_t> bytes;
  for (uint8_t b : {0x01, 0xAB, 0x00, 0xFF}) bytes.push_back(b);
  Vector<uint8_t> big;
  for (int i = 0; i < 2000; i++) big.push_back(0x5A);
  const Vector<uint8_t>* no_bytes = nullptr;
  const char* null_text = nullptr;
  // A small non-null pointer such as 0x10 is expected to print "<ERROR>" and not as text.
  const char* tiny = reinterpret_cast<const char*>(uintptr_t{0x10});
  qstring qs("owned");
  // %U leaves letters, digits and "/~._-" as they are and escapes everything else, including "+"
  // and "%". %e escapes every byte. For %e and %m the precision is the byte count, so NULs inside
  // it are kept.
  const Case cases[] = {
      {F("%s|%S", "abc", "def"), "abc|def"},
      {F("%.3s", "abcdef"), "abc"},
      {F("[%10s]", ""), "[]"},  // an empty text writes no padding either
      {F("[%5s][%-5s]", "ab", "ab"), "[   ab][ab   ]"},
      {F("[%05s]", "ab"), "[   ab]"},  // "0" does not apply to text
      {F("%s|%s", null_text, tiny), "<NULL>|<ERROR>"},
      {F("%s", qs), "owned"},
      {F("%U", "a b/c?d"), "a%20b/c%3fd"},
      {F("%U", "AZaz09/~._-+%"), "AZaz09/~._-%2b%25"},
      {F("%e", "ab"), "%61%62"},
      {F("%.3e", "a\0b"), "%61%00%62"},  // the precision is the length
      {F("[%8U][%-8U]", "a b", "a b"), "[   a%20b][a%20b   ]"},
      {F("%U|%e", null_text, null_text), "<NULL>|<NULL>"},
      {F("%.3m|", "a\0bcd"), std::string("a\0b|", 4)},
      {F("%m|", "abc"), "|"},  // no precision: nothing
      {F("%H", hash), "000102030405060708090A0B0C0D0E0F10111213"},
      {F("%h", hash), "000102030405060708090a0b0c0d0e0f10111213"},
      {F("[%H]", no_hash), "[]"},
      {F("%B", &bytes), "01AB00FF"},
      {F("[%B]", no_bytes), "[]"},
      {F("%p|%.4p", reinterpret_cast<const void*>(0x1234), reinterpret_cast<const void*>(0x1234)),
       "0x0000000000001234|0x1234"},
      {F("%V|%.2V", Ipv6Bytes{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
         Ipv6Bytes{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
       "::1|::"},
      {F("100%% %q%d", 5), "100% 5"},  // unknown letters take no argument
      {F("abc%"), "abc"},              // a lone "%" at the end
      {F("%5"), ""},
  };
  CHECK_TABLE(cases);
  // The "%B" of a big vector is cut to its first 1,024 bytes.
  std::string dump = F("%B", &big);
  EXPECT_EQ(dump.size(), 2048u);
  for (size_t i = 0; i < dump.size(); i += 2) ASSERT_EQ(dump.substr(i, 2), "5A") << i;
}

TEST(StrFmt, SizesAndDoubles) {
  // Tenths are truncated, not rounded: 500/1024 = 0.488 gives "0.4", and UINT64_MAX is just under
  // 16 EB yet prints "15.9". "#" keeps three significant digits: 1290000/1048576 = 1.230 gives
  // "1.23", and 129000000/1048576 = 123.0 gives "123".
  const Case cases[] = {
      {F("%Z", 1023), "1023 B"},
      {F("%Z", 1024), "1.0 kB"},
      {F("%Z", 1536), "1.5 kB"},
      {F("%Z", 1048576), "1.0 MB"},
      {F("%#Z", 1290000), "1.23 MB"},
      {F("%#Z", 12900000), "12.3 MB"},
      {F("%#Z", 129000000), "123 MB"},
      {F("%#Z", 1000), "1000 B"},
      {F("%z", 500), "0.4 kB"},
      {F("%z|%#z", 0, 1), "0.0 kB|0.0 kB"},
      {F("%Z", int64_t{1} << 40), "1.0 TB"},
      {F("%Z", uint64_t{1} << 62), "4.0 EB"},
      {F("%Z", UINT64_MAX), "15.9 EB"},  // no overflow of value x 100
      {F("%Z", -5), "-5 B"},
      {F("%9Z|%-9Z|", 1023, 1023), "1023 B   |1023 B   |"},
      {F("%f", 1.5), "1.500000"},
      {F("%.2f", 0.999), "1.00"},  // rounding carries into the integer part
      {F("%.1f", 9.96), "10.0"},
      {F("%.1f", -0.04), "-0.0"},  // a negative value keeps its sign
      {F("%.0f", 2.4), "2."},
      {F("%+.1f|% .1f", 2.0, 2.0), "+2.0| 2.0"},
      {F("%8.1f|%-8.1f|%08.1f|", 3.14, 3.14, 3.14), "3.1     |3.1     |3.1     |"},
      {F("%.2f", 3), "3.00"},  // an integer argument is converted
  };
  CHECK_TABLE(cases);
  // 1e300 has 301 integer digits, plus the point and six decimals: 301 + 1 + 6 = 308.
  EXPECT_EQ(F("%f", 1e300).size(), 1u + 300 + 7);
}

TEST(StrFmt, Addresses) {
  SockAddr v4 = SockAddr::from_ip4(0xC0A80102, 80);
  SockAddr v6 = addr("[::1]:80");
  SockAddr mapped = v4;  // the same IPv4 address held as family 30
  // Only the family field changes. The case below expects the dotted IPv4 form even under the IPv6
  // family.
  mapped.family = SockAddr::kFamilyV6;
  // The precision zero-fills each part, so ".3" turns port 80 into "080". In "%0-17I", "0" pads
  // the octets and "-" puts the width padding on the right.
  const Case cases[] = {
      {F("%A", v4), "192.168.1.2:80"},
      {F("%A", &v4), "192.168.1.2:80"},
      {F("%a", v4), "192.168.1.2"},
      {F("%A", v6), "[::1]:80"},
      {F("%a", &v6), "::1"},
      {F("%A", mapped), "192.168.1.2:80"},
      {F("%A", addr("fe80::1")), "[fe80::1]:0"},
      {F("%A", SockAddr::any()), "[::]:0"},
      {F("%18A|", v4), "192.168.1.2:80    |"},
      {F("%.3A", v4), "192.168.001.002:080"},
      {F("%I", 0x0A000001), "10.0.0.1"},
      {F("%03I", 0x0A000001), "010.000.000.001"},
      {F("%12I|", 0x0A000001), "10.0.0.1    |"},
      {F("%0-17I|", 0x0A000001), "010.000.000.001  |"},
      {F("%.2I", 0x0A000001), "10.00.00.01"},
  };
  CHECK_TABLE(cases);

  // A null SockAddr pointer prints "<NULL>" and records one failed assertion.
  uint64_t reports = assert_failed_count();
  const SockAddr* none = nullptr;
  EXPECT_EQ(F("%A", none), "<NULL>");
  EXPECT_EQ(assert_failed_count(), reports + 1);
}

TEST(StrFmt, ArgumentsOfAnotherKindOrMissing) {
  // An argument of the wrong type prints "<BADARG>" but is still used up, so the next conversion
  // takes the next argument. A missing one prints "<MISSING>", and extra arguments are ignored.
  const Case cases[] = {
      {F("%d %s %d", 1, "a"), "1 a <MISSING>"},
      {F("%d|%s", "text", 5), "<BADARG>|<BADARG>"},
      {F("%d|%I|%Z", 1.5, 2.5, 3.5), "<BADARG>|<BADARG>|<BADARG>"},
      {F("%f|%V|%A|%B", "x", 1, 2, 3), "<BADARG>|<BADARG>|<BADARG>|<BADARG>"},
      {F("%s", 0), "<NULL>"},   // a literal 0 for NULL
      {F("%*d", "w", 7), "7"},  // a bad width counts as none
      {F("%s %d", "ok", 1, "extra"), "ok 1"},
  };
  CHECK_TABLE(cases);
}

// The size includes the terminating NUL, so a size of 8 keeps 7 characters. The returned length
// counts only what was kept, and padding and escapes are cut as well.
TEST(StrFmt, FixedBufferCutsAtItsSize) {
  struct Row {
    size_t size;
    const char* fmt;
    const char* arg;
    const char* text;
    int length;
  } rows[] = {
      {8, "%s", "abcdefghij", "abcdefg", 7},
      {8, "%s", "abc", "abc", 3},
      {1, "%s", "abc", "", 0},
      {4, "%10s", "x", "   ", 3},
      {6, "ab%scd%s", "XYZ", "abXYZ", 5},
      {4, "%U", "a b", "a%2", 3},
  };
  for (const Row& r : rows) {
    char buf[64];
    memset(buf, '#', sizeof buf);
    int n = format_buf(buf, r.size, r.fmt, r.arg);
    EXPECT_EQ(n, r.length) << r.fmt;
    EXPECT_STREQ(buf, r.text) << r.fmt;
    // The byte at buf[r.size] must still be '#', proving that nothing was written past the given
    // size.
    EXPECT_EQ(buf[r.size], '#') << "wrote past the buffer: " << r.fmt;
  }
  // With size 0 nothing is written, not even a terminator, and the result is 0.
  char untouched = '#';
  EXPECT_EQ(format_buf(&untouched, 0, "%s", "abc"), 0);
  EXPECT_EQ(untouched, '#');
}

TEST(StrFmt, HeapTextIsCappedAtOneMiB) {
  auto a = fmt_args("y");
  size_t len = 0;
  // Uncut, the output would be "x" followed by the right-aligned "y". Cut at 1048576 bytes, it
  // ends in padding, so its last byte is a space.
  char* text = vformat_alloc_len("x%3000000s", &len, a.view());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(len, 1048576u);
  EXPECT_EQ(strlen(text), 1048576u);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(text[len - 1], ' ');
  free(text);

  qstring s = string_fmt("%2000000d", 1);
  EXPECT_EQ(s.size(), 1048576u);
  // "%c" with 0 writes a NUL, and the returned text stops there.
  EXPECT_EQ(string_fmt("a%cb", 0), "a");  // the system's strings end at a NUL
}

TEST(StrFmt, LongTextsAreEscapedWhole) {
  // Far beyond what a stack buffer could hold: every byte comes out.
  std::string name;
  // Every third character is a space and becomes "%20", far more output than a stack buffer holds.
  for (int i = 0; i < 200000; i++) name += (i % 3 == 0) ? ' ' : 'a';
  char* escaped = format_alloc("%U", name.c_str());
  std::string want;
  for (char c : name) want += c == ' ' ? "%20" : "a";
  EXPECT_EQ(std::string(escaped), want);
  free(escaped);

  std::string blob(150000, 'b');
  qstring all = string_fmt("%e", blob.c_str());
  // Each of the 150000 bytes becomes three characters: 450000.
  EXPECT_EQ(all.size(), 450000u);
  EXPECT_EQ(all.substr(0, 6), "%62%62");

  // "%300000d" of 7 gives 299999 spaces and "7", then "|", then "x" with 299999 spaces and "|":
  // 600002 in all, with "7|" at offset 299999.
  qstring padded = string_fmt("%300000d|%-300000s|", 7, "x");
  EXPECT_EQ(padded.size(), 600002u);
  EXPECT_EQ(padded.substr(299999, 2), "7|");
}

TEST(StrFmt, ThreadTextAndConsole) {
  const char* one = format_tls("%d", 1);
  EXPECT_STREQ(one, "1");
  // The previous text may be an argument of the next call.
  const char* two = format_tls("%s+%d", one, 2);
  EXPECT_STREQ(two, "1+2");

  testing::internal::CaptureStderr();
  int n = debug_printf("usage: %s %d\n", "qvsync", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: qvsync 3\n");
  // "usage: qvsync 3\n" is 7 + 6 + 2 + 1 = 16 bytes.
  EXPECT_EQ(n, 16);

  CharBuffer b;
  // 2^33 = 8589934592 does not fit in 32 bits, so it needs the 64-bit "L" read.
  b.append_fmt("%s=%Lu", "n", uint64_t{1} << 33);
  EXPECT_EQ(std::string(b.begin(), b.end()), "n=8589934592");
}
