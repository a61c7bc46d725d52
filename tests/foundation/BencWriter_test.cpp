// Writing bencode: values bencode cannot carry, and the text and JSON dumps.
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

std::string json_of(const BencEntity& v) {
  size_t n = 0;
  char* p = v.to_json(&n);
  std::string s(p, n - 1);  // the length counts the NUL
  EXPECT_EQ(p[n - 1], 0);
  free(p);
  return s;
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
  EXPECT_STREQ(text, "a=1\r\nb.c=x\r\nk=v\r\nl.0=line\\\r\\\nback\\\\slash\r\nl.1.n=-5\r\n");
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

TEST(BencodeWrite, JsonStringsAreAlwaysUtf8) {
  // Bytes that are not UTF-8 (a file name from a file system that does not
  // enforce it) become U+FFFD, one for each ill-formed part; well-formed
  // sequences stay as they are.
  const std::string kR = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + kR + "b"},
      {"\xe9t\xe9", kR + "t" + kR},             // Latin-1
      {"\xc0\xaf", kR + kR},                    // overlong "/"
      {"\xed\xa0\x80", kR + kR + kR},           // a surrogate
      {"\xf4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xe2\x82x", kR + "x"},                  // cut short, then a letter
      {"x\xf0\x9f\x98", "x" + kR},              // cut short by the end
      {"\x80\"", kR + "\\\""},                  // a lone continuation byte
      {std::string("\0\xc3", 2), "\\u0000" + kR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    BencodedDict d;
    d.set_string("s", c.in.data(), static_cast<int64_t>(c.in.size()));
    std::string text = json_of(d);
    EXPECT_EQ(text, "{ \"s\": \"" + c.out + "\" }");
    BencJson back(text.data(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(back.last_status(), 0) << text;
  }
}

TEST(BencodeWrite, JsonDumpRoundTripsNullAndDoubles) {
  const double values[] = {
      2.5, 0.1, -0.0, 5.0, 1.0 / 3, 1e300, -1e-300, DBL_MIN, DBL_MAX, 4.9e-324, 123456789012345678.0};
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
