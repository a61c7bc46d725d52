// Tests of the BencEntity value: key order, insert-keeps-old, typed access,
// deep copies, lazy lists, request-line parameters and in-place buffers.
#include "foundation/bencoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/BencParser.h"
#include "foundation/qvlog.h"
#include "tests/common/bencoded.h"

namespace {

// Builds each key from its bytes and length, not up to a NUL, so keys holding 0x80 or other high
// bytes come back whole and in the dictionary's own iteration order.
std::vector<std::string> keys_of(const BencEntity& d) {
  std::vector<std::string> keys;
  for (const auto& p : *d.dict_items()) keys.emplace_back(p.first.bytes(), p.first.length());
  return keys;
}

// The expected order compares bytes as unsigned values: "B" (0x42) comes before "a" (0x61), "aa"
// comes before "ab", and "ab" comes before "a\x80" because 0x62 is below 0x80. The empty key and
// any shorter prefix sort first.
TEST(BencValue, KeysSortByteWiseWithPrefixFirst) {
  BencodedDict d;
  for (const char* k : {"b", "ab", "B", "a", "", "a\x80", "aa"}) d.set_int(k, 1);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"", "B", "a", "aa", "ab", "a\x80", "b"}));
}

TEST(BencValue, SettingAPresentKeyKeepsTheStoredValue) {
  BencodedDict d;
  d.set_int64("k", 3);
  // When the key is present, the setter returns the entry already stored rather than a new one, so
  // the value 5 is dropped and 3 stays.
  BencEntity* stored = d.set_int64("k", 5);
  EXPECT_EQ(stored->as_int64(), 3);
  EXPECT_EQ(d.get_int64("k"), 3);
  // Other kinds of setter do not replace it either.
  EXPECT_EQ(d.set_string("k", "text")->type(), BENC_INT64);
  EXPECT_EQ(d.set_dict("k")->type(), BENC_INT64);
  BencEntity other;
  other.init_list();
  // insert on a present key keeps the old entry and returns it.
  EXPECT_EQ(d.insert("k", other)->type(), BENC_INT64);
  EXPECT_EQ(other.type(), BENC_NONE);  // the discarded value is released
  d.erase("k");
  // After erase the key is absent again, so this time the setter stores 5.
  EXPECT_EQ(d.set_int64("k", 5)->as_int64(), 5);
  d.erase("absent");  // ignored
  // "absent" was never added and "k" was re-added, so exactly one entry remains.
  EXPECT_EQ(d.dict_items()->size(), 1);
}

TEST(BencValue, TypedAccessGivesDefaultsForMissingKeysAndOtherTypes) {
  BencodedDict d;
  // 2^32 + 2 needs 64 bits. get_int below keeps only the low 32 bits, which gives 2.
  d.set_int64("big", (int64_t{1} << 32) + 2);
  d.set_int("minus", -1);
  d.set_bool("jtrue", true);
  d.set_int("one", 1);
  d.set_string("abnulc", "ab\0c", 4);
  d.set_string("h19", "0123456789012345678", 19);
  d.set_list("list");

  EXPECT_EQ(d.get_int("missing", 7), 7);
  EXPECT_EQ(d.get_int64("missing", -7), -7);
  EXPECT_TRUE(d.get_bool("missing", true));
  EXPECT_EQ(d.find("missing"), nullptr);
  EXPECT_EQ(d.get_bytes("missing"), nullptr);
  EXPECT_EQ(d.get_string("missing"), "");
  EXPECT_EQ(d.get_vector("missing").size(), 0);
  EXPECT_EQ(d.get_dict("missing"), nullptr);

  EXPECT_EQ(d.get_int("big"), 2);  // the low 32 bits
  EXPECT_EQ(d.get_int64("minus"), -1);
  // set_bool stores a type of its own. get_bool reads only integers and get_json_bool reads only
  // that boolean type, and each gives its default for the other.
  EXPECT_FALSE(d.get_bool("jtrue", false));  // a JSON boolean is no integer
  EXPECT_TRUE(d.get_json_bool("jtrue", false));
  EXPECT_FALSE(d.get_json_bool("one", false));  // an integer is no JSON boolean
  EXPECT_TRUE(d.get_bool("one", false));
  // The bytes "ab\0c" are not an integer, so the default 9 comes back.
  EXPECT_EQ(d.get_int("abnulc", 9), 9);
  EXPECT_EQ(d.get_dict("list"), nullptr);
  EXPECT_NE(d.get_list("list"), nullptr);
  EXPECT_NE(d.get_any_list("list"), nullptr);

  size_t n = 0;
  // get_string stops at the embedded NUL, giving "ab" and n = 2. get_bytes below reports all 4
  // stored bytes.
  EXPECT_EQ(d.get_string("abnulc", 0, &n), "ab");
  EXPECT_EQ(n, 2u);
  const char* bytes = d.get_bytes("abnulc", &n);
  EXPECT_EQ(std::string(bytes, n), std::string("ab\0c", 4));
  EXPECT_EQ(d.get_vector("abnulc").size(), 4);
  // get_bytes_of_size returns the bytes only when the stored length is exactly the size asked for:
  // 19 matches and 20 does not.
  EXPECT_EQ(d.get_bytes_of_size("h19", 20), nullptr);
  EXPECT_NE(d.get_bytes_of_size("h19", 19), nullptr);
}

TEST(BencValue, WrongTypeCallsAreReportedAndHarmless) {
  BencEntity s;
  s.init_text("x");
  // Each misuse raises assert_failed_count but returns a default. list_append_dict on a text value
  // hands back a scratch entry, so the text stays "x".
  uint64_t before = assert_failed_count();
  EXPECT_EQ(s.find("k"), nullptr);
  EXPECT_EQ(s.get_int("k", 4), 4);
  BencEntity* slot = s.list_append_dict();  // lands in a scratch value
  ASSERT_NE(slot, nullptr);
  slot->set_int("k", 1);
  EXPECT_EQ(s.get_bytes(), std::string("x"));
  EXPECT_GT(assert_failed_count(), before);

  BencEntity l;
  l.init_list();
  l.list_append_string("a");
  before = assert_failed_count();
  EXPECT_EQ(l.list_at(1), nullptr);
  EXPECT_EQ(l.list_at(-1), nullptr);
  EXPECT_EQ(l.list_get_dict(5), nullptr);
  // Index 1 past the end, index -1 and index 5 are each refused, and each is reported once, which
  // makes three.
  EXPECT_EQ(assert_failed_count(), before + 3);
}

TEST(BencValue, CopyIsDeepAndIndependent) {
  BencEntity src;
  src.init_list();
  BencEntity inner;
  inner.init_list();
  inner.list_append_string("x");
  src.list_append(inner);
  src.list_append_dict()->set_int("n", 1);

  // The copy shares no children with src, so edits to the copy and its free() leave src unchanged.
  BencEntity copy(src);
  copy.list_at(0)->list_append_string("y");
  copy.list_get_dict(1)->erase("n");
  EXPECT_EQ(bencoded(src), "ll1:xed1:ni1eee");
  EXPECT_EQ(bencoded(copy), "ll1:x1:yedee");
  copy.free();
  EXPECT_EQ(bencoded(src), "ll1:xed1:ni1eee");

  // Copying a child over its own parent is safe.
  src.copy_from(*src.list_at(0));
  EXPECT_EQ(bencoded(src), "l1:xe");
  // Copying none gives none.
  BencEntity none;
  src.copy_from(none);
  EXPECT_EQ(src.type(), BENC_NONE);
}

TEST(BencValue, MoveLeavesTheSourceNone) {
  BencEntity a;
  a.init_text("abc");
  BencEntity b;
  b.move_from(a);
  EXPECT_EQ(a.type(), BENC_NONE);
  EXPECT_EQ(b.get_bytes(), std::string("abc"));
  BencEntity list;
  list.init_list();
  BencEntity* stored = list.list_append(b);
  EXPECT_EQ(b.type(), BENC_NONE);
  EXPECT_EQ(stored->get_bytes(), std::string("abc"));
}

// Producer for the lazy list: counts each call through context and fills the element with index
// squared, so index 3 gives 9.
void squares(void* context, int64_t index, BencEntity* element) {
  ++*static_cast<int*>(context);
  element->set_int64(index * index);
}

TEST(BencValue, LazyListProducesOnlyTheCurrentElement) {
  int calls = 0;
  BencEntity lazy;
  lazy.init_lazy_list(squares, &calls, 4);
  EXPECT_EQ(lazy.list_size(), 4);
  EXPECT_EQ(lazy.list_at(3)->as_int64(), 9);
  EXPECT_EQ(lazy.list_at(3)->as_int64(), 9);
  EXPECT_EQ(calls, 1);  // the same index is not produced again
  EXPECT_EQ(lazy.list_at(2)->as_int64(), 4);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(bencoded(lazy), "li0ei1ei4ei9ee");
  // Copying asks for every element, and the result is an ordinary list that no longer calls the
  // producer.
  BencEntity copy(lazy);  // a copy is an ordinary list
  EXPECT_EQ(copy.type(), BENC_LIST);
  EXPECT_EQ(bencoded(copy), "li0ei1ei4ei9ee");
}

// With multi set, a repeated key collects its values in a list. Without it, the last value wins,
// "a" becomes "2". A name with no "=" ("c") is left out, and "+" becomes a space. A bad escape
// such as "%2&" or "%zz" is kept as written, while %00 stores a NUL inside the string. The path
// becomes the outer key.
TEST(BencValue, QueryStringBecomesPathAndParameters) {
  using namespace std::string_literals;
  struct Case {
    const char* text;
    bool multi;
    std::string bencode;
  } cases[] = {
      {"/gui/?a=1&b=x%20y&a=2&c", true, "d5:/gui/d1:al1:11:2e1:b3:x yee"},
      {"/gui/?a=1&b=x%20y&a=2&c", false, "d5:/gui/d1:a1:21:b3:x yee"},
      {"/api", false, "d4:/apidee"},
      {"/p?v=a+b%2&w=%zz%41", false, "d2:/pd1:v5:a b%21:w4:%zzAee"},
      {"/p?v=%00x", false, "d2:/pd1:v2:\0xee"s},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    BencEntity d = BencEntity::from_query_string(text.data(), c.multi);
    EXPECT_EQ(bencoded(d), c.bencode) << c.text;
  }
}

// True only when parse_inplace accepts the given buffer type, so the static_asserts below can
// check which arguments compile.
template <typename Buffer>
concept ParsesInPlace = requires(BencEntity e, Buffer b) {
  e.parse_inplace(b);
};

TEST(BencValue, InplaceStringsBorrowTheBufferAndEndWithNul) {
  const char text[] = "d1:a2:xy1:bl3:abcee";
  BencInplaceBuffer buffer(text, sizeof text - 1);
  BencEntity v;
  // The returned end pointer equals the buffer end when the whole text formed one value.
  ASSERT_EQ(v.parse_inplace(buffer), buffer.data() + buffer.size());
  size_t n = 0;
  const char* xy = v.get_bytes("a", &n);
  EXPECT_EQ(n, 2u);
  EXPECT_STREQ(xy, "xy");
  // The string points into the buffer's own bytes, and the bound on the next line confirms this.
  EXPECT_GE(xy, buffer.data());  // a view, not a copy
  EXPECT_LT(xy, buffer.data() + buffer.size());
  EXPECT_STREQ(v.get_list("b")->list_get_bytes(0), "abc");
  // A copy of a borrowed tree owns its strings.
  BencEntity copy(v);
  EXPECT_NE(copy.get_bytes("a"), xy);
  EXPECT_EQ(bencoded(copy), "d1:a2:xy1:bl3:abcee");

  // A vector with no spare slot is given one when it is taken over.
  Vector<char> bytes;
  // Sixteen bytes leave no spare capacity. Taking the vector over must make room for a terminating
  // NUL at index 16 while size stays 16.
  bytes.append("l12:0123456789ab", 16);  // fills all 16 slots
  ASSERT_EQ(bytes.capacity, 16u);
  BencInplaceBuffer taken(std::move(bytes));
  EXPECT_EQ(taken.size(), 16u);
  EXPECT_EQ(taken.data()[16], 0);

  // Only a BencInplaceBuffer can be parsed in place: constant bytes and a
  // hand-made regime are refused at compile time.
  static_assert(ParsesInPlace<BencInplaceBuffer&>);
  static_assert(!ParsesInPlace<const char*> && !ParsesInPlace<char*>);
  static_assert(!ParsesInPlace<const BencInplaceBuffer&>);
  // The regime cannot be default-built, so parsing in place cannot be set up by hand from raw
  // bytes.
  static_assert(!std::is_default_constructible_v<BencEntity::InplaceMemRegime>);
}

}  // namespace
