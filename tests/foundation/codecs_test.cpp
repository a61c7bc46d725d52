// Base64, Base32, URL and hexadecimal codecs: standard vectors, the forgiving
// decoders, and refusals of bad input without reading or writing out of bounds.
#include "foundation/codecs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/qvlog.h"

namespace {

std::string b64(const std::string& in, bool breaks = false, bool url = false) {
  size_t n = 0;
  char* p = base64_encode(in.data(), in.size(), &n, breaks, url);
  std::string s(p, n);
  EXPECT_EQ(strlen(p), n);
  free(p);
  return s;
}

// Decodes into a buffer of exactly `room` bytes on the heap, so that a write
// past it is caught by the address sanitizer. Returns "<-1>" on failure.
std::string unb64(const std::string& text, size_t room) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
  int n = base64_decode(out.get(), room, text.data(), text.size());
  if (n < 0) return "<-1>";
  return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(n));
}

std::string bytes_of(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), static_cast<size_t>(v.size()));
}

}  // namespace

TEST(Base64, EncodeVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"abc", "YWJj"},
               {"ab", "YWI="}};
  for (const Case& c : cases) EXPECT_EQ(b64(c.in), c.out) << c.in;
  std::string hi("\xFB\xFF\xBF", 3);
  EXPECT_EQ(b64(hi), "+/+/");
  EXPECT_EQ(b64(hi, false, true), "-_-_");
}

TEST(Base64, LineBreaks) {
  std::string in45(45, 'x');
  std::string out = b64(in45, true);
  ASSERT_EQ(out.size(), 62u);
  EXPECT_EQ(out.substr(60), "\r\n");
  EXPECT_EQ(out.find('\r'), 60u);
  // 46 bytes: a full line, then a short last line that is closed too.
  out = b64(std::string(46, 'x'), true);
  EXPECT_EQ(out.size(), 60u + 2 + 4 + 2);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  EXPECT_EQ(b64("", true), "");
  EXPECT_EQ(b64("abc", false).find('\n'), std::string::npos);
}

TEST(Base64, Decode) {
  struct Case {
    std::string in;
    size_t room;
    std::string out;
  } cases[] = {
      {"YWJj", 3, "abc"},
      {"YWI=", 2, "ab"},
      {"YQ", 1, "a"},  // no padding
      {"YQ==", 3, "a"},
      {"Zm9v\r\nYmFy", 8, "foobar"},  // embedded line break
      {" Zm9v\tYmFy\v", 9, "foobar"},
      {"-_-_", 3, std::string("\xFB\xFF\xBF", 3)},
      {"+/-_", 3, std::string("\xFB\xFF\xBF", 3)},  // both alphabets at once
      {"YQ==YWJj", 6, "a"},                         // an inner "=" ends the input
      {"", 8, "<-1>"},
      {"===", 8, "<-1>"},
      {"Y", 8, "<-1>"},  // a single stray character
      {"YWJjZ", 8, "<-1>"},
      {"YW*j", 8, "<-1>"},
      {"YW.j", 8, "<-1>"},
      {"Zm9vYmFy", 5, "<-1>"},  // buffer below 3/4 of the text
  };
  for (const Case& c : cases) EXPECT_EQ(unb64(c.in, c.room), c.out) << c.in;
  uint8_t big[4];
  EXPECT_EQ(base64_decode(big, 0x80000000u, "YWJj", 4), -1);
  EXPECT_EQ(base64_decode(big, 4, nullptr, 4), -1);
}

TEST(Base64, RoundTripAllShapes) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; n++) {
    std::string in(n, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    for (int flags = 0; flags < 4; flags++) {
      std::string text = b64(in, flags & 1, flags & 2);
      std::string back = unb64(text, text.size());
      EXPECT_EQ(back, n ? in : "<-1>") << n << " " << flags;  // "" decodes to -1
    }
  }
}

TEST(Base32, EncodeVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base32_encode(c.in, strlen(c.in)), c.out) << c.in;
    Vector<uint8_t> v;
    v.append(reinterpret_cast<const uint8_t*>(c.in), static_cast<int64_t>(strlen(c.in)));
    EXPECT_EQ(base32_encode(v), c.out);
  }
  uint8_t zeros[20] = {};
  EXPECT_EQ(base32_encode(zeros, 20), std::string(32, 'A'));
  EXPECT_EQ(base32_encode(std::string(36, 'z').data(), 36).size(), 58u);
}

TEST(Base32, ForgivingDecode) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"MZXW6YTBOI", "foobar"},
      {"mzxw6ytboi", "foobar"},          // either case
      {"MzXw-6yTb-Oi", "foobar"},        // "-" skipped
      {" MZXW6\tYTB\r\nOI ", "foobar"},  // white space skipped
      {"MZXW6YTB0I", "foobar"},          // 0 read as O
      {"MZXW6YQ", "foob"},               // bits that do not fill a byte dropped
      {"M", ""},
      {"", ""},
      {"MZXW9YTBOI", ""},  // 9 is no Base32 character
      {"MZXW6=", ""},
      {"MZ XW_6", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_of(base32_decode(c.in)), c.out) << c.in;
  // 1 is read as L, 8 as B.
  EXPECT_EQ(bytes_of(base32_decode("1181")), bytes_of(base32_decode("LLBL")));
  EXPECT_EQ(bytes_of(base32_decode("aaaa-aaaa")), bytes_of(base32_decode("AAAAAAAA")));
  EXPECT_EQ(base32_decode(std::string(32, 'A').c_str()).size(), 20);
  EXPECT_EQ(base32_decode(std::string(58, 'A').c_str()).size(), 36);
  EXPECT_EQ(base32_decode(std::string(16, 'A').c_str()).size(), 10);
}

TEST(UrlCodec, Encode) {
  EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("\xC3\xA9+&="), "%C3%A9%2B%26%3D");
  EXPECT_EQ(url_encode(""), "");
  EXPECT_EQ(url_encode_bytes("a\0b", 3), "a%00b");
  size_t n = 0;
  char* p = url_encode_spaces("a b  c", &n);
  EXPECT_STREQ(p, "a%20b%20%20c");
  EXPECT_EQ(n, 12u);
  free(p);
}

TEST(UrlCodec, Decode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%41", "a bA"}, {"%2f%2F%e9", "//\xE9"},  // either case
      {"100%", "100%"},                             // fewer than two characters after "%"
      {"%4", "%4"},       {"%zz", "%zz"},           // not hexadecimal: kept as it is
      {"%4g", "%4g"},     {"%g4", "%g4"},          {"%%41", "%A"}, {"%25", "%"}, {"", ""},
  };
  for (const Case& c : cases) {
    // Heap copies of exact size: reading past the NUL would be caught.
    char* buf = strdup(c.in);
    size_t n = url_decode(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out)) << c.in;
    free(buf);
    qstring s(c.in);
    EXPECT_EQ(url_decode_string(s), strlen(c.out));
    EXPECT_EQ(s, c.out);
  }
  qstring with_nul("a%00b");
  EXPECT_EQ(url_decode_string(with_nul), 1u);  // a decoded NUL ends the string
  EXPECT_EQ(with_nul.size(), 1u);
}

TEST(HexCodec, EncodeAndDecode) {
  EXPECT_EQ(hex_encode("\x01\xAB\xFF", 3), "01ABFF");
  EXPECT_EQ(hex_encode("", 0), "");

  Vector<uint8_t> v;
  EXPECT_EQ(hex_decode("01abFF", v), 3u);
  EXPECT_EQ(bytes_of(v), std::string("\x01\xAB\xFF", 3));
  v.clear();
  hex_decode("1g", v);  // "g" ends the pair's number early
  EXPECT_EQ(bytes_of(v), std::string("\x01", 1));
  v.clear();
  uint64_t reports = assert_failed_count();
  EXPECT_EQ(hex_decode("abc", v), 1u);  // odd: reported, last digit decoded alone
  EXPECT_EQ(assert_failed_count(), reports + 1);
  EXPECT_EQ(bytes_of(v), std::string("\xAB\x0C", 2));
}

TEST(HexCodec, ToBytes) {
  struct Case {
    const char* text;
    size_t length;
    bool strict;
    bool ok;
    std::string bytes;  // checked when ok
  } cases[] = {
      {"00ffA5", 6, true, true, std::string("\x00\xFF\xA5", 3)},
      {"0g", 2, true, false, ""},
      {"0g", 2, false, true, std::string("\x00", 1)},  // counts as 0
      {"abc", 3, true, false, ""},                     // odd length
      {"abcd", 2, true, false, ""},                    // text goes on
      {"ab", 4, true, false, ""},                      // text ends early
      {"a", 2, false, false, ""},
      {"", 0, true, true, ""},
  };
  for (const Case& c : cases) {
    char* text = strdup(c.text);  // exact-size heap copy: no read past the NUL
    uint8_t out[8] = {};
    EXPECT_EQ(hex_to_bytes(out, text, c.length, c.strict), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.length / 2), c.bytes);
    }
    free(text);
  }
}
