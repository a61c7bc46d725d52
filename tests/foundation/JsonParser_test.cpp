// Tests of the JSON reader: the events it delivers, the tree BencJson builds,
// errors, comments, cancelling, pieces of input and the nesting cap.
#include "foundation/JsonParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/BencJson.h"

namespace {

// The events as a compact text, to check order and values.
class Recorder : public JsonParser {
 public:
  using JsonParser::JsonParser;
  std::string log;
  void on_null() override { log += "n "; }
  void on_bool(int v) override { log += v ? "T " : "F "; }
  void on_int(int64_t v) override { log += "i" + std::to_string(v) + " "; }
  void on_double(double v) override { log += "d" + std::to_string(v) + " "; }
  void on_map_key(const char* k, size_t n) override { log += "k" + std::string(k, n) + " "; }
  void on_string(const char* t, size_t n) override { log += "s" + std::string(t, n) + " "; }
  void on_start_map() override { log += "{ "; }
  void on_end_map() override { log += "} "; }
  void on_start_array() override { log += "[ "; }
  void on_end_array() override { log += "] "; }
};

std::string json_of(const BencEntity& v) { return v.to_json_string(); }

TEST(JsonRead, EventsInOrder) {
  Recorder r;
  const char* text = R"({"a":[1,-2.5e0,"x\n\u00e9",true,false,null],"b":{}})";
  EXPECT_EQ(r.parse(text), JsonParser::kOk);
  EXPECT_EQ(r.parse(nullptr), JsonParser::kOk);
  EXPECT_EQ(r.log, "{ ka [ i1 d-2.500000 sx\n\xc3\xa9 T F n ] kb { } } ");
}

TEST(JsonRead, BuildsTheTree) {
  BencJson j(R"({"a":1,"b":[true,null,2.5,"x"]})", -1);
  EXPECT_EQ(j.last_status(), JsonParser::kOk);
  BencEntity* doc = j.result().list_get_dict(0);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->find("a")->type(), BENC_INT64);
  EXPECT_EQ(doc->get_int64("a"), 1);
  BencEntity* b = doc->get_list("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->list_size(), 4);
  EXPECT_EQ(b->list_at(0)->type(), BENC_BOOL);
  EXPECT_TRUE(b->list_at(0)->as_bool());
  EXPECT_EQ(b->list_at(1)->type(), BENC_NONE);
  EXPECT_EQ(b->list_at(2)->type(), BENC_DOUBLE);
  EXPECT_EQ(b->list_at(2)->as_double(), 2.5);
  EXPECT_STREQ(b->list_get_bytes(3), "x");
  // And it is written back as the same JSON.
  EXPECT_EQ(json_of(*doc), R"({ "a": 1, "b": [ true, null, 2.5, "x" ] })");
}

TEST(JsonRead, RepeatedKeyKeepsTheFirstValueWhole) {
  BencJson j(R"({"a":1,"a":2,"o":{"x":1},"o":{"y":[2]},"l":[1],"l":{"z":3}})", -1);
  EXPECT_EQ(j.last_status(), JsonParser::kOk);
  EXPECT_EQ(json_of(*j.result().list_at(0)), R"({ "a": 1, "l": [ 1 ], "o": { "x": 1 } })");
}

TEST(JsonRead, StringsKeepEveryByte) {
  BencJson j(R"(["a\u0000b"])", -1);
  size_t n = 0;
  const char* s = j.result().list_at(0)->list_get_bytes(0, &n);
  EXPECT_EQ(std::string(s, n), std::string("a\0b", 3));
}

TEST(JsonRead, Failures) {
  struct Case {
    const char* text;
    const char* partial;  // JSON of the result list after the failure
  } cases[] = {
      {"[1,2", "[ [ 1, 2 ] ]"},  // unfinished: what was read stays
      {"", "[  ]"},
      {"[1,]", "[ [ 1 ] ]"},
      {"{\"a\" 1}", "[ {  } ]"},
      {"[9223372036854775808]", "[ [  ] ]"},  // beyond 64 bits
      {"[\"\xff\"]", "[ [  ] ]"},             // not UTF-8
      {"[1] [2]", "[ [ 1 ] ]"},               // one top-level value
      {"/* c */ [1]", "[  ]"},                // comments are not allowed by default
  };
  for (const auto& c : cases) {
    BencJson j(c.text, -1);
    EXPECT_EQ(j.last_status(), JsonParser::kError) << c.text;
    EXPECT_EQ(json_of(j.result()), c.partial) << c.text;
    EXPECT_FALSE(j.error_text().empty()) << c.text;
  }
}

// A syntax error says where it is: the line (from 1) and the byte of that
// line (from 1) where the reader stopped, the last of the token it refused,
// across the pieces of the text.
TEST(JsonRead, AnErrorSaysWhereItIs) {
  struct Case {
    std::vector<std::string> pieces;
    int64_t line;
    int64_t column;
  } cases[] = {
      {{"{\"a\" 1}"}, 1, 6},
      {{"{\"a\": 1,\n", "  \"b\" 2}"}, 2, 7},
      {{"[1,\n2,\n", "\n", "  x]"}, 4, 3},
      {{"{\"a\": 1,\n  \"b\" false}"}, 2, 11},
  };
  for (const Case& c : cases) {
    Recorder r;
    int status = JsonParser::kOk;
    for (const std::string& piece : c.pieces)
      if (status == JsonParser::kOk) status = r.parse(piece.data(), static_cast<int64_t>(piece.size()));
    EXPECT_EQ(status, JsonParser::kError) << c.pieces.back();
    EXPECT_EQ(r.error_line(), c.line) << c.pieces.back();
    EXPECT_EQ(r.error_column(), c.column) << c.pieces.back();
  }
  Recorder fine;
  EXPECT_EQ(fine.parse("[1]"), JsonParser::kOk);
  EXPECT_EQ(fine.error_line(), 0);
}

// A line longer than 2^31 bytes (blanks, fed in pieces, held by no one) still
// gets its column right.
TEST(JsonRead, AnErrorPastTwoGigabytesOfALineSaysWhereItIs) {
  const std::string blanks(1 << 20, ' ');
  const int64_t pieces = 2100;  // 2.2 GB
  Recorder r;
  ASSERT_EQ(r.parse("["), JsonParser::kOk);
  for (int64_t i = 0; i < pieces; i++)
    ASSERT_EQ(r.parse(blanks.data(), static_cast<int64_t>(blanks.size())), JsonParser::kOk);
  EXPECT_EQ(r.parse("x"), JsonParser::kError);
  EXPECT_EQ(r.error_line(), 1);
  EXPECT_EQ(r.error_column(), 2 + pieces * static_cast<int64_t>(blanks.size()));
}

TEST(JsonRead, CommentsWhenAllowed) {
  BencJson j("// settings\n{ /* port */ \"p\": 8888 } // end", -1, true);
  EXPECT_EQ(j.last_status(), JsonParser::kOk);
  EXPECT_EQ(j.result().list_at(0)->get_int("p"), 8888);
}

TEST(JsonRead, TextInPieces) {
  BencJson j;
  const std::string text = R"({"key": [12345, "split string"]})";
  for (size_t i = 0; i < text.size(); i += 3)
    EXPECT_EQ(j.parse(text.data() + i, static_cast<int64_t>(std::min<size_t>(3, text.size() - i))), JsonParser::kOk);
  EXPECT_EQ(j.parse(nullptr), JsonParser::kOk);
  EXPECT_EQ(json_of(*j.result().list_at(0)), R"({ "key": [ 12345, "split string" ] })");
}

TEST(JsonRead, HandlerCanStopTheParse) {
  struct StopAtTwo : Recorder {
    void on_int(int64_t v) override {
      Recorder::on_int(v);
      if (v == 2) cancel();
    }
  } r;
  EXPECT_EQ(r.parse("[1,2,3]"), JsonParser::kCancelled);
  EXPECT_EQ(r.parse(nullptr), JsonParser::kCancelled);
  EXPECT_EQ(r.log, "[ i1 i2 ");
}

TEST(JsonRead, NestingIsCappedAt128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  BencJson ok(nested(128).c_str(), -1);
  EXPECT_EQ(ok.last_status(), JsonParser::kOk);
  EXPECT_FALSE(ok.too_deep());
  for (const std::string& text : {nested(129), std::string(100000, '[')}) {
    BencJson deep(text.c_str(), -1);
    EXPECT_EQ(deep.last_status(), JsonParser::kCancelled);
    EXPECT_TRUE(deep.too_deep());
  }
  std::string objects;
  for (int i = 0; i < 129; i++) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  BencJson deep(objects.c_str(), -1);
  EXPECT_EQ(deep.last_status(), JsonParser::kCancelled);
  EXPECT_TRUE(deep.too_deep());
}

}  // namespace
