// Tests of reading and writing bencode: accepted and refused inputs in both
// string regimes, limits on lengths and nesting from untrusted input, the
// duplicate-tolerant reader, the element locator, and the text and JSON dumps.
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

namespace {

using namespace std::string_literals;

std::string bencoded(const BencEntity& v) {
  size_t n = 0;
  char* p = v.serialize(&n);
  std::string s(p ? p : "", n);
  free(p);
  return s;
}

std::string json_of(const BencEntity& v) {
  size_t n = 0;
  char* p = v.to_json(&n);
  std::string s(p, n - 1);  // the length counts the NUL
  EXPECT_EQ(p[n - 1], 0);
  free(p);
  return s;
}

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
      {"li12xee", "li12ee"},                  // integer text ends at the first e
      {"li-0ei+7ei 3ei-ei00042ee", "li0ei7ei3ei0ei42ee"},
      {"li9223372036854775808ei-9223372036854775809ee",
       "li9223372036854775807ei-9223372036854775808ee"},  // out of range saturates
      {"l001:ae", "l1:ae"},                                 // leading zeros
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
    ASSERT_TRUE(v.parse_element(c.in.data(), c.in.data() + c.in.size(), c.key.c_str(), &b, &e))
        << c.in;
    EXPECT_EQ(b ? std::string(b, e) : "", c.element) << c.in;
  }
}

TEST(BencodeWrite, ValuesBencodeCannotCarryAreLeftOutWhole) {
  BencodedDict d;
  d.set_bool("a", true);
  d.set_int("b", 1);
  d.insert("c", BencEntity());
  BencEntity* l = d.set_list("d");
  l->list_append_string("x");
  BencEntity x;
  x.set_double(2.5);
  l->list_append(x);
  x.set_null();
  l->list_append(x);
  d.set_int64("e", -(int64_t{1} << 40));
  uint64_t before = assert_failed_count();
  std::string out = bencoded(d);
  EXPECT_EQ(out, "d1:bi1e1:dl1:xe1:ei-1099511627776ee");
  EXPECT_EQ(assert_failed_count(), before + 4);
  BencEntity back;  // and it reads back
  EXPECT_TRUE(back.parse(out.data(), out.data() + out.size()));

  BencEntity top;
  top.set_double(1);
  size_t n = 99;
  char* p = top.serialize(&n);
  EXPECT_EQ(n, 0u);
  free(p);
}

TEST(BencodeWrite, TextDump) {
  BencodedDict d;
  d.set_int("a", 1);
  d.set_dict("b")->set_string("c", "x");
  BencEntity* l = d.set_list("l");
  l->list_append_string("line\r\nback\\slash");
  l->list_append_dict()->set_int64("n", -5);
  BencEntity v;
  v.init_text("v");
  d.insert_key("k\0z", 3, v);  // a key is shown up to its NUL
  char* text = d.to_text();
  EXPECT_STREQ(text,
               "a=1\r\nb.c=x\r\nk=v\r\nl.0=line\\\r\\\nback\\\\slash\r\nl.1.n=-5\r\n");
  free(text);

  // Paths are cut after 63 bytes.
  BencodedDict deep;
  deep.set_int(std::string(80, 'k').c_str(), 7);
  text = deep.to_text();
  EXPECT_EQ(std::string(text), std::string(63, 'k') + "7\r\n");
  free(text);
}

TEST(BencodeWrite, JsonDumpIsValidJson) {
  BencEntity l;
  l.init_list();
  l.list_append(BencEntity());
  BencEntity one;
  one.set_int(1);
  l.list_append(one);
  EXPECT_EQ(json_of(l), "[ null, 1 ]");

  BencodedDict d;
  d.set_string("s", "\x01\x1f\"\\\b\t\n\f\r\xc3\xa9", -1);
  d.set_bool("t", true);
  d.set_bool("f", false);
  d.set_list("empty");
  d.set_dict("o");
  BencEntity x;
  x.set_null();
  d.insert("z", x);
  x.set_double(std::numeric_limits<double>::infinity());
  d.insert("inf", x);
  x.set_double(std::nan(""));
  d.insert("nan", x);
  EXPECT_EQ(json_of(d),
            "{ \"empty\": [  ], \"f\": false, \"inf\": null, \"nan\": null, \"o\": {  }, "
            "\"s\": \"\\u0001\\u001f\\\"\\\\\\b\\t\\n\\f\\r\xc3\xa9\", \"t\": true, \"z\": null }");
  EXPECT_EQ(d.to_json_string(), json_of(d));
}

TEST(BencodeWrite, JsonDumpRoundTripsNullAndDoubles) {
  const double values[] = {2.5, 0.1, -0.0, 5.0, 1.0 / 3, 1e300, -1e-300, DBL_MIN,
                           DBL_MAX, 4.9e-324, 123456789012345678.0};
  BencEntity list;
  list.init_list();
  list.list_append(BencEntity());
  for (double v : values) {
    BencEntity x;
    x.set_double(v);
    list.list_append(x);
  }
  std::string text = json_of(list);
  BencJson back(text.data(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(back.last_status(), 0) << text;
  BencEntity* got = back.result().list_at(0);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->list_size(), 1 + static_cast<int64_t>(std::size(values)));
  EXPECT_EQ(got->list_at(0)->type(), BENC_NONE);
  for (size_t i = 0; i < std::size(values); i++) {
    const BencEntity* e = got->list_at(static_cast<int64_t>(i) + 1);
    EXPECT_EQ(e->type(), BENC_DOUBLE) << text;
    double r = e->as_double();
    EXPECT_EQ(memcmp(&r, &values[i], sizeof r), 0) << values[i] << " in " << text;
  }
  // And the dump of what was read is the same text.
  EXPECT_EQ(json_of(*got), text);
}

}  // namespace
