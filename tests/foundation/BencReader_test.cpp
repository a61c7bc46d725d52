// Reading bencode: accepted and refused inputs in both string regimes, limits
// on lengths and nesting from untrusted input, the duplicate-tolerant reader
// and the element locator.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/BencJson.h"
#include "foundation/BencParser.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "tests/common/bencoded.h"

namespace {

using namespace std::string_literals;

// Parses with owned copies and in place; both must agree. Returns the
// bencoding written back, or "FAIL".
std::string reread(const std::string& in) {
  BencEntity owned;
  const char* end = owned.parse(in.data(), in.data() + in.size());
  BencInplaceBuffer buffer(in.data(), in.size());
  BencEntity borrowed;
  const char* end2 = borrowed.parse_inplace(buffer);
  EXPECT_EQ(end == nullptr, end2 == nullptr) << in;
  if (!end) {
    EXPECT_EQ(owned.type(), BENC_NONE) << in;  // nothing partial survives
    EXPECT_EQ(borrowed.type(), BENC_NONE) << in;
    return "FAIL";
  }
  EXPECT_EQ(end - in.data(), end2 - buffer.data()) << in;
  EXPECT_EQ(bencoded(owned), bencoded(borrowed)) << in;
  return bencoded(owned);
}

TEST(BencodeRead, AcceptsAndRefuses) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"li5ee", "li5ee"},
      {"le", "le"},
      {"de", "de"},
      {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},  // keys come back in order
      {"li12xee", "li12ee"},                 // integer text ends at the first e
      {"li-0ei+7ei 3ei-ei00042ee", "li0ei7ei3ei0ei42ee"},
      {"li9223372036854775808ei-9223372036854775809ee",
       "li9223372036854775807ei-9223372036854775808ee"},  // out of range saturates
      {"l001:ae", "l1:ae"},                               // leading zeros
      {"l0:e", "l0:e"},
      {"d3:a\0bi1e1:ai2ee"s, "d1:ai2e3:a\0bi1ee"s},  // a key holding a NUL
      {"lld1:xleeee", "lld1:xleeee"},
      {"i5e", "FAIL"},  // the top level is a list or a dictionary
      {"3:abc", "FAIL"},
      {"", "FAIL"},
      {"l", "FAIL"},
      {"li5e", "FAIL"},
      {"d1:ai1e1:ai2ee", "FAIL"},  // duplicate key
      {"l4:abe", "FAIL"},          // string past the end
      {"d1:ae", "FAIL"},           // key without a value
      {"di1e1:ae", "FAIL"},        // integer key
      {"dle1:ae", "FAIL"},
      {"l1x:ae", "FAIL"},
      {"l-1:ae", "FAIL"},
      {"lxe", "FAIL"},
      {"l1:", "FAIL"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(BencodeRead, IntegersAre64BitAndStringsOwnedOrBorrowed) {
  const std::string in = "l5:helloi-3ee";
  BencEntity v;
  ASSERT_TRUE(v.parse(in.data(), in.data() + in.size()));
  EXPECT_EQ(v.list_at(1)->type(), BENC_INT64);
  EXPECT_FALSE(v.list_at(0)->string_array()->borrowed);
  BencInplaceBuffer buffer(in.data(), in.size());
  ASSERT_TRUE(v.parse_inplace(buffer));
  EXPECT_TRUE(v.list_at(0)->string_array()->borrowed);
  EXPECT_STREQ(v.list_get_bytes(0), "hello");
}

TEST(BencodeRead, HugeStringLengthsFailBeforeAnyAllocation) {
  // Each would ask for far more memory than exists if the length were
  // trusted; an allocation that size would abort under the sanitizers.
  for (std::string length : {"99999999999999999999", "18446744073709551616", "4294967296",
                             "000000000000000000000000000000000000000000099"}) {
    std::string in = "l" + length + ":abce";
    uint64_t before = assert_failed_count();
    EXPECT_EQ(reread(in), "FAIL") << length;
    EXPECT_GT(assert_failed_count(), before) << length;
  }
}

TEST(BencodeRead, NestingIsCappedAt128) {
  auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
  EXPECT_EQ(reread(nested(128)), nested(128));
  EXPECT_EQ(reread(nested(129)), "FAIL");
  std::string dicts;
  for (int i = 0; i < 129; i++) dicts += "d1:k";
  dicts += "le" + std::string(129, 'e');
  EXPECT_EQ(reread(dicts), "FAIL");
  // 100,000 list openings cost nothing before they are refused.
  EXPECT_EQ(reread(std::string(100000, 'l')), "FAIL");
}

TEST(BencodeRead, PositionAfterTheValueAndWholeFileCallback) {
  const std::string in = "lei";
  BencEntity v;
  EXPECT_EQ(v.parse(in.data(), in.data() + in.size()), in.data() + 2);
  EXPECT_FALSE(BencEntity::parse_file_callback(in.data(), in.size(), &v));
  EXPECT_EQ(v.type(), BENC_NONE);
  EXPECT_TRUE(BencEntity::parse_file_callback(in.data(), 2, &v));
  EXPECT_TRUE(v.is_list());

  Vector<uint8_t> bytes;
  bytes.append(reinterpret_cast<const uint8_t*>("d1:ai1eeXX"), 10);
  EXPECT_TRUE(v.parse_vector(bytes));
  EXPECT_EQ(v.get_int("a"), 1);
  Vector<uint8_t> empty;
  EXPECT_FALSE(v.parse_vector(empty));
}

TEST(BencodeRead, KeepLastModeRepairsAndCountsRepeatedKeys) {
  const std::string in = "d1:ai1e1:ai2e1:bd1:xi1e1:xi2ee1:ai3e1:ci0ee";
  BencEntity v;
  EXPECT_EQ(v.parse(in.data(), in.data() + in.size()), nullptr);
  BencDuplicates dups;
  EXPECT_EQ(v.parse_keep_last(in.data(), in.data() + in.size(), &dups), in.data() + in.size());
  EXPECT_EQ(bencoded(v), "d1:ai3e1:bd1:xi2ee1:ci0ee");
  EXPECT_EQ(dups.keys, 2);   // "a" and "b"."x"
  EXPECT_EQ(dups.count, 3);  // two surplus "a", one surplus "x"

  // As a whole-file callback: counts come back, and trailing bytes refuse.
  BencKeepLastLoad load;
  EXPECT_TRUE(BencEntity::parse_file_callback_keep_last(in.data(), in.size(), &load));
  EXPECT_EQ(load.dups.count, 3);
  EXPECT_EQ(bencoded(load.value), "d1:ai3e1:bd1:xi2ee1:ci0ee");
  EXPECT_FALSE(BencEntity::parse_file_callback_keep_last(in.data(), in.size() - 1, &load));
  EXPECT_EQ(load.value.type(), BENC_NONE);

  // The same key in two sibling dictionaries is no repeat.
  const std::string siblings = "ld1:ai1eed1:ai2eee";
  BencDuplicates none;
  EXPECT_TRUE(v.parse_keep_last(siblings.data(), siblings.data() + siblings.size(), &none));
  EXPECT_EQ(none.keys, 0);
  EXPECT_EQ(none.count, 0);
}

TEST(BencodeRead, ElementLocatorFindsTheExactBytes) {
  struct Case {
    std::string in, key, element;
  } cases[] = {
      {"d8:announce3:url4:infod6:lengthi5e4:name1:xe5:otheri1ee", "info", "d6:lengthi5e4:name1:xe"},
      {"d4:infoi42e1:zlee", "info", "i42e"},
      {"d4:info3:abce", "info", "3:abc"},
      {"d1:a4:info4:infol1:xee", "info", "4:info"},  // a value equal to the key counts too
      {"d1:ai1ee", "info", ""},
  };
  for (const auto& c : cases) {
    BencEntity v;
    const char *b = nullptr, *e = nullptr;
    ASSERT_TRUE(v.parse_element(c.in.data(), c.in.data() + c.in.size(), c.key.c_str(), &b, &e)) << c.in;
    EXPECT_EQ(b ? std::string(b, e) : "", c.element) << c.in;
  }
}

}  // namespace
