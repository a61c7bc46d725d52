// Number narrowing, text replacement, wildcard matching, MIME types, versions,
// address texts, record sorting and the byte routines.
#include "foundation/sysutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "foundation/SocketUtil.h"
#include "foundation/qvlog.h"

// to_int32 keeps the low 32 bits of values up to UINT32_MAX, so 3000000000 becomes negative.
// Beyond that it clamps to 0xFFFFFFFF above and 0x80000000 below. Trailing text, empty text and
// 99999999999999999999 fail with 0.
TEST(SysUtil, ToInt32Narrowing) {
  struct Case {
    const char* text;
    int32_t value;
    bool ok;
  };
  const Case cases[] = {
      {"42", 42, true},
      {"-7", -7, true},
      {"0x10", 16, true},
      {"2147483647", 2147483647, true},
      {"3000000000", static_cast<int32_t>(3000000000u), true},  // low 32 bits
      {"4294967295", -1, true},
      {"4294967296", static_cast<int32_t>(0xFFFFFFFFu), true},  // clamped
      {"-2147483648", INT32_MIN, true},
      {"-2147483649", static_cast<int32_t>(0x80000000u), true},  // clamped
      {"12abc", 0, false},
      {"", 0, false},
      {"99999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    // ok starts opposite to the expected flag, so each case proves that to_int32 writes it.
    bool ok = !c.ok;
    EXPECT_EQ(to_int32(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(SysUtil, ReplaceAll) {
  struct Case {
    const char* s;
    const char* from;
    const char* to;
    const char* result;
    bool replaced;
  };
  const Case cases[] = {
      {"a.b.c", ".", "/", "a/b/c", true}, {"aaa", "a", "aa", "aaaaaa", true},  // scanning goes on after the insert
      {"abab", "ab", "", "", true},       {"xyz", "q", "r", "xyz", false},    {"xyz", "", "r", "xyz", false},
  };
  // An empty search text replaces nothing and returns false.
  for (const Case& c : cases) {
    qstring s(c.s);
    EXPECT_EQ(replace_all(s, c.from, c.to), c.replaced) << c.s;
    EXPECT_EQ(s, c.result) << c.s;
  }
}

TEST(SysUtil, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"**", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*.TXT", "a.txt", false},
      {"a***b", "ab", true},
      {"?", "", false},
      {"sync.log.*.zip", "sync.log.17.zip", true},
      {"*a",
       "\xC3\xA9"
       "a",
       true},
  };
  // Matching is case-sensitive, '?' takes exactly one byte, and a star may take any bytes,
  // multi-byte UTF-8 included.
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;

  // A pattern that sends a backtracking matcher into exponential time: many
  // stars and a text that almost matches. This finishes at once here.
  std::string pattern;
  // Forty "*a" groups and a closing "*b" are matched against 5000 letters a. The first text lacks
  // the b and must fail; the second ends in it and matches.
  for (int i = 0; i < 40; i++) pattern += "*a";
  pattern += "*b";
  std::string text(5000, 'a');
  EXPECT_FALSE(wildcard_match(pattern.c_str(), text.c_str()));
  EXPECT_TRUE(wildcard_match(pattern.c_str(), (text + "b").c_str()));
}

// The single-star matcher against a table-driven reference on every short
// pattern and text over a small alphabet, and over counted bytes that hold a
// NUL or have no terminator.
TEST(SysUtil, WildcardMatchAgreesWithReference) {
  auto reference = [](const std::string& p, const std::string& t) {
    // A star either matches nothing (m[i-1][j]) or takes one more text byte (m[i][j-1]); any other
    // byte must equal the text byte or be '?'. m[i][0] holds only while the first i pattern bytes
    // are all stars. Eight by eight covers patterns of 5 bytes and texts of 4.
    bool m[8][8] = {};  // m[i][j]: the first i pattern bytes match the first j text bytes
    m[0][0] = true;
    for (size_t i = 1; i <= p.size(); i++) {
      m[i][0] = m[i - 1][0] && p[i - 1] == '*';
      for (size_t j = 1; j <= t.size(); j++)
        m[i][j] =
            p[i - 1] == '*' ? m[i - 1][j] || m[i][j - 1] : m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == t[j - 1]);
    }
    return m[p.size()][t.size()];
  };
  // Every word of up to `n` letters over the alphabet.
  auto words = [](const char* alphabet, size_t n) {
    std::vector<std::string> out{""};
    // Each round extends every word of the previous length, held in out[begin, end), by one
    // letter, so the lengths grow by one per round.
    for (size_t begin = 0, len = 0; len < n; len++) {
      size_t end = out.size();
      for (size_t i = begin; i < end; i++)
        for (const char* a = alphabet; *a; a++) out.push_back(out[i] + *a);
      begin = end;
    }
    return out;
  };
  int mismatches = 0;
  // 1365 patterns over "ab*?" are tried against 121 texts over "ab*", so a star in the text must
  // match as a plain byte. Only the first four mismatches are printed.
  for (const std::string& p : words("ab*?", 5))
    for (const std::string& t : words("ab*", 4))
      if (wildcard_match(p.c_str(), t.c_str()) != reference(p, t) && ++mismatches < 5) ADD_FAILURE() << p << " / " << t;
  EXPECT_EQ(mismatches, 0);

  const char text[] = {'a', '\0', 'b', 'c'};
  // With counted lengths, '?' matches the NUL byte inside the text.
  EXPECT_TRUE(wildcard_match_n("a?b*", 4, text, 4));
  EXPECT_FALSE(wildcard_match_n("a*", 2, text, 0));
  // The counts cut the two sides to "*.tmp" and "x.tmp", so they match.
  EXPECT_TRUE(wildcard_match_n("*.tmpXYZ", 5, "x.tmp/y", 5));  // neither side read past its count
}

TEST(SysUtil, MimeTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"PHOTO.JPG", "image/jpeg"}, {"index.html", "text/html"}, {"x.mp2", "audio/mpeg"},
      {"x.avi", "video/avi"},      {"x.au", "audio/basic "},    {"archive.tar.gz", nullptr},
      {"README", nullptr},         {"dir.v/file", nullptr},     {"a.swa", "application/x-director"},
  };
  for (const Case& c : cases) {
    // Extensions compare without case, and a dot in a directory part does not start one. Names
    // with no known extension give nullptr.
    const char* got = get_mime_type(c.name);
    if (c.type)
      EXPECT_STREQ(got, c.type) << c.name;
    else
      EXPECT_EQ(got, nullptr) << c.name;
  }
}

TEST(SysUtil, VersionParseAndOrder) {
  struct ParseCase {
    const char* text;
    Version v;
  };
  const ParseCase parses[] = {
      {"2.3", {2, 3, 0, 0}},
      {"2.3.7.451", {2, 3, 7, 451}},
      {"", {0, 0, 0, 0}},
      {"1.x.3", {1, 0, 0, 0}},
      {"4.5.6.7.8", {4, 5, 6, 7}},
      {"-1.2", {-1, 2, 0, 0}},
      {"99999999999", {INT32_MAX, 0, 0, 0}},
  };
  for (const ParseCase& c : parses) {
    Version v(9, 9, 9, 9);
    v.parse(c.text);
    EXPECT_TRUE(v == c.v) << c.text;
  }
  // Parts compare as numbers from the first part on, so 7 sorts before 10.
  EXPECT_TRUE(Version(2, 3, 7, 451) < Version(2, 3, 10, 0));
  EXPECT_TRUE(Version(2, 3, 10, 0) > Version(2, 3, 7, 451));
  EXPECT_FALSE(Version(1, 2, 3, 4) < Version(1, 2, 3, 4));
  EXPECT_TRUE(Version(1, 9, 9, 9) < Version(2, 0, 0, 0));

  Version packed(0, 0, 0, 77);
  // from_packed sets the first three parts from bits 24-31, 16-23 and 0-7, ignores bits 8-15, and
  // keeps the fourth part. So 0x02031234 gives 2.3.0x34, with 77 unchanged.
  packed.from_packed(0x02031234u);  // the third part is the low byte only
  EXPECT_TRUE(packed == Version(2, 3, 0x34, 77));
}

TEST(SysUtil, Ipv4AndIpv6Texts) {
  struct Case {
    const char* text;
    uint32_t addr;
    bool ok;
  };
  // Empty groups read as 0. A group above 255, fewer or more than four groups, a port, letters or
  // an overlong group all fail with 0xFFFFFFFF.
  const Case cases[] = {
      {"192.168.1.2", 0xC0A80102u, true},     {"0.0.0.0", 0, true},
      {"255.255.255.255", 0xFFFFFFFFu, true}, {"1..2.3", 0x01000203u, true},
      {"256.1.1.1", 0xFFFFFFFFu, false},      {"1.2.3", 0xFFFFFFFFu, false},
      {"1.2.3.4.5", 0xFFFFFFFFu, false},      {"1.2.3.4:80", 0xFFFFFFFFu, false},
      {"a.b.c.d", 0xFFFFFFFFu, false},        {"1.2.3.99999999999", 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(parse_ipv4(c.text, &ok), c.addr) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  uint64_t reports = assert_failed_count();
  bool ok = true;
  EXPECT_EQ(parse_ipv4(nullptr, &ok), 0xFFFFFFFFu);
  EXPECT_FALSE(ok);
  EXPECT_EQ(assert_failed_count(), reports + 1);

  Ipv6Bytes v6 = parse_ipv6("::1", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v6.b[15], 1);
  // A zone mark with no zone after it is refused.
  parse_ipv6("fe80::1%", &ok);
  EXPECT_FALSE(ok);
}

namespace {

struct Record {
  uint32_t key;
  char payload[9];  // odd size: records are moved as raw bytes
};

// Comparing instead of subtracting keeps keys above INT_MAX from giving a wrong sign.
int compare_records(const void* a, const void* b) {
  uint32_t x = static_cast<const Record*>(a)->key, y = static_cast<const Record*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

TEST(SysUtil, SortArrayOrdersRecordsOfAnySize) {
  std::mt19937 rng(7);
  // Sizes run from empty through a few elements to several thousand, each with many and with few
  // duplicate keys.
  for (size_t n : {0u, 1u, 2u, 6u, 7u, 8u, 100u, 5000u}) {
    for (uint32_t range : {3u, 1000000u}) {  // many duplicates, and few
      std::vector<Record> v(n);
      for (size_t i = 0; i < n; i++) {
        v[i].key = rng() % range;
        // The payload is made from the key, so a sorted record that still holds its own payload
        // shows that records move whole.
        snprintf(v[i].payload, sizeof v[i].payload, "%08x", v[i].key);
      }
      std::vector<uint32_t> keys;
      for (auto& r : v) keys.push_back(r.key);
      std::sort(keys.begin(), keys.end());
      // sort_array sorts raw records of the given size with a qsort-style comparator; the result
      // is checked key by key against std::sort of the keys.
      sort_array(v.data(), v.size(), sizeof(Record), compare_records);
      for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(v[i].key, keys[i]) << n << " " << range;
        char expect[9];
        snprintf(expect, sizeof expect, "%08x", v[i].key);
        ASSERT_STREQ(v[i].payload, expect);  // records moved whole
      }
    }
  }
  // Already sorted and reversed inputs.
  std::vector<Record> asc(3000), desc(3000);
  for (uint32_t i = 0; i < 3000; i++) {
    asc[i].key = i;
    desc[i].key = 3000 - i;
  }
  sort_array(asc.data(), asc.size(), sizeof(Record), compare_records);
  sort_array(desc.data(), desc.size(), sizeof(Record), compare_records);
  EXPECT_TRUE(std::is_sorted(asc.begin(), asc.end(), [](auto& a, auto& b) { return a.key < b.key; }));
  EXPECT_TRUE(std::is_sorted(desc.begin(), desc.end(), [](auto& a, auto& b) { return a.key < b.key; }));
}

TEST(SysUtil, ByteRoutines) {
  const uint8_t in[] = {0x01, 0x80, 0xF0, 0xA5};
  uint8_t out[4];
  // Each byte has its bit order reversed while keeping its position: 0x01 becomes 0x80, 0xF0
  // becomes 0x0F, and 0xA5 stays the same because its bits are symmetric.
  bit_reverse_bytes(out, in, 4);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x0F);
  EXPECT_EQ(out[3], 0xA5);

  const uint8_t a[] = {1, 2, 3, 4, 5};
  const uint8_t b[] = {1, 9, 3, 4, 5};
  size_t len = 5;
  // memcmp_backwards compares from the given ends toward the start and returns the difference of
  // the last differing pair, 2 - 9. It sets len to the number of bytes still before that pair;
  // equal ranges give 0 and a len of 0.
  EXPECT_EQ(memcmp_backwards(a + 5, b + 5, &len), 2 - 9);
  EXPECT_EQ(len, 1u);  // one byte before the differing pair
  len = 5;
  EXPECT_EQ(memcmp_backwards(a + 5, a + 5, &len), 0);
  EXPECT_EQ(len, 0u);

  char dst[8];
  char* end = static_cast<char*>(copy_bytes_end(dst, "abc", 3));
  EXPECT_EQ(end, dst + 3);
  EXPECT_EQ(memdup(nullptr, 4), nullptr);
  void* copy = memdup("xyz", 3);
  EXPECT_EQ(memcmp(copy, "xyz", 3), 0);
  free(copy);
  EXPECT_EQ(first_char(nullptr), 0);
  EXPECT_EQ(first_char("q"), 'q');
}
