// The developer API's shared pieces: the typed readers on the text forms a
// client sends (letter case, base prefixes, trailing garbage, a repeated
// name), the check of parameter names, and the error texts.
#include "http/SyncApiCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "foundation/bencoding.h"

namespace {

// Parameters as the frame collects them: texts, a JSON integer and boolean,
// and a name given twice (a list).
BencEntity sample_params() {
  BencEntity p;
  p.init_dict();
  // Each text is stored under a name equal to itself, so a case names its own input. The empty
  // text is stored under "(empty)" instead.
  for (const char* text : {"TRUE", "true", "1", "False", "0", "yes", "", "0x10", "010", "-5", "12abc", " 7",
                           "18446744073709551615", "9223372036854775808", "99999999999999999999"})
    p.set_string(text[0] ? text : "(empty)", text);
  // Five bytes with a NUL in the middle. GetString below hands back only "ab", the part before the
  // NUL.
  p.set_string("nul", "ab\0cd", 5);
  // These are integer and boolean entities, not texts, so they show which readers accept a
  // non-text type: GetBool takes 42 as true, but GetInt64 and GetUInt64 refuse the boolean with 2.
  p.set_int64("json int", 42);
  p.set_bool("json true", true);
  // A name given twice arrives as a list, which all four readers refuse with 2.
  BencEntity* twice = p.set_list("twice");
  twice->list_append_string("1");
  twice->list_append_string("2");
  return p;
}

TEST(ApiReaders, TextFormsAndTypes) {
  const BencEntity p = sample_params();
  // Codes as the cases use them: 0 read, 1 absent, 2 wrong kind of entity, 3 a text that does not
  // convert. Booleans take true and false in any letter case, and "1" and "0", but not "yes".
  // Integers take a 0x or a leading 0 prefix, so "010" is 8. Trailing garbage makes a text fail.
  struct Case {
    const char* name;
    int as_bool;
    bool bool_value;
    int as_int;
    int64_t int_value;
    int as_uint;
    uint64_t uint_value;
  };
  const Case cases[] = {
      {"TRUE", 0, true, 3, 0, 3, 0},
      {"true", 0, true, 3, 0, 3, 0},
      {"1", 0, true, 0, 1, 0, 1},
      {"False", 0, false, 3, 0, 3, 0},
      {"0", 0, false, 0, 0, 0, 0},
      {"yes", 3, false, 3, 0, 3, 0},
      {"(empty)", 3, false, 3, 0, 3, 0},
      {"0x10", 3, false, 0, 16, 0, 16},
      {"010", 3, false, 0, 8, 0, 8},
      {"-5", 3, false, 0, -5, 0, static_cast<uint64_t>(-5)},
      {"12abc", 3, false, 3, 0, 3, 0},
      {"18446744073709551615", 3, false, 3, 0, 0, UINT64_MAX},
      {"9223372036854775808", 3, false, 3, 0, 0, 9223372036854775808ull},
      {"99999999999999999999", 3, false, 3, 0, 3, 0},
      {"json int", 0, true, 0, 42, 0, 42},
      {"json true", 0, true, 2, 0, 2, 0},
      {"twice", 2, false, 2, 0, 2, 0},
      {"absent", 1, false, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reader that fails leaves the target as it was.
    bool b = false;
    int64_t i = -77;
    uint64_t u = 77;
    // Worked values: "-5" reads as -5 for GetInt64 and as 2^64 - 5 for GetUInt64.
    // "18446744073709551615" overflows int64 (3) but fits uint64, and "99999999999999999999" fits
    // neither.
    EXPECT_EQ(SyncApiCommon::GetBool(c.name, p, &b), c.as_bool);
    EXPECT_EQ(b, c.as_bool == 0 ? c.bool_value : false);
    EXPECT_EQ(SyncApiCommon::GetInt64(c.name, p, &i), c.as_int);
    EXPECT_EQ(i, c.as_int == 0 ? c.int_value : -77);
    EXPECT_EQ(SyncApiCommon::GetUInt64(c.name, p, &u), c.as_uint);
    EXPECT_EQ(u, c.as_uint == 0 ? c.uint_value : 77u);
  }
  qstring s = "default";
  EXPECT_EQ(SyncApiCommon::GetString("nul", p, &s), 0);
  EXPECT_EQ(s, "ab");
  s = "default";
  // GetString refuses an integer entity with 2 rather than converting it, and leaves s as it was,
  // which the check after the absent case confirms.
  EXPECT_EQ(SyncApiCommon::GetString("json int", p, &s), 2);
  EXPECT_EQ(SyncApiCommon::GetString("twice", p, &s), 2);
  EXPECT_EQ(SyncApiCommon::GetString("absent", p, &s), 1);
  EXPECT_EQ(s, "default");
}

TEST(ApiReaders, CheckParamsAllowsListedAndReservedNamesOnly) {
  struct Case {
    std::vector<const char*> given;
    std::vector<const char*> allowed;
    const char* refused;  // null: accepted
  };
  // A dict keeps its keys sorted, so among "##PATH", "a", "b" and "token" the first unlisted name
  // is "a". Names starting with "##" and "token" pass without being listed. "#fid" passes only
  // when listed, and names match case-sensitively ("Force").
  const Case cases[] = {
      {{}, {}, nullptr},
      {{"##PATH", "##METHOD", "token"}, {}, nullptr},
      {{"##PATH", "token", "b", "a"}, {}, "a"},  // the first in key order
      {{"path", "force"}, {"path", "force"}, nullptr},
      {{"path", "Force"}, {"path", "force"}, "Force"},
      {{"#fid", "zz"}, {"#fid"}, "zz"},
  };
  for (const Case& c : cases) {
    BencEntity params;
    params.init_dict();
    for (const char* name : c.given) params.set_string(name, "1");
    BencEntity reply;
    reply.init_dict();
    int status = SyncApiCommon::CheckParams(c.allowed.data(), c.allowed.size(), params, reply);
    if (!c.refused) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(reply.find("error"), nullptr);
      continue;
    }
    // A refusal answers 400 and fills the reply with status 2, error 1 and the refused name in the
    // message.
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply.get_int("status"), 2);
    EXPECT_EQ(reply.get_int("error"), 1);
    EXPECT_EQ(reply.get_string("message"), "invalid parameter '" + std::string(c.refused) + "' submitted");
  }
}

TEST(ApiReaders, ErrorShapes) {
  struct Case {
    int status;
    int error;
    const char* message;
  };
  auto run = [](int (*make)(BencEntity&)) {
    BencEntity reply;
    reply.init_dict();
    // Preset to 0 so that the expected status 2 shows each maker overwrites a field that is
    // already present.
    reply.set_int("status", 0);  // an earlier success is replaced
    int status = make(reply);
    return std::make_tuple(status, reply.get_int("status"), reply.get_int("error"), reply.get_string("message"));
  };
  const char* names[] = {"a", "b"};
  EXPECT_EQ(run([](BencEntity& r) { return SyncApiCommon::MissingParam("path", r); }),
            std::make_tuple(400, 2, 7, qstring("command requires 'path' parameter")));
  EXPECT_EQ(run([](BencEntity& r) { return SyncApiCommon::InvalidValue("#fid", r); }),
            std::make_tuple(400, 2, 8, qstring("invalid value submitted for '#fid' parameter")));
  // Among these makers only NotFound answers 404; the others answer 400. Their error codes run
  // from 7 to 10.
  EXPECT_EQ(run([](BencEntity& r) { return SyncApiCommon::NotFound("id", "folder", "12", r); }),
            std::make_tuple(404, 2, 9, qstring("Can't find folder with id '12'")));
  EXPECT_EQ(run([](BencEntity& r) { return SyncApiCommon::AlreadyExists("folder", "/x", r); }),
            std::make_tuple(400, 2, 10, qstring("'folder' with '/x' already exists")));
  BencEntity reply;
  reply.init_dict();
  EXPECT_EQ(SyncApiCommon::MissingOneOf(names, 2, reply), 400);
  // Two spaces come before the first quoted name, and the names are joined with ", ".
  EXPECT_EQ(reply.get_string("message"), "command requires at least one of the following parameters:  'a', 'b'");
  qstring type;
  // Only the opening "{ " is compared; the call also sets the content type.
  EXPECT_EQ(SyncApiCommon::MakeJsonReply(reply, type).substr(0, 2), "{ ");
  EXPECT_EQ(type, "application/json; charset=utf-8");
}

}  // namespace
