// The update check: the service address and host, the request text with its
// parameters, and the reply record that keeps only well-formed replies.
#include "startup/crashnupdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "tests/common/log_capture.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

using httpsrv::answer;
using httpsrv::Server;

namespace {

std::string bencode(const BencEntity& v) {
  size_t n = 0;
  char* b = v.serialize(&n);
  std::string out(b, n);
  free(b);
  return out;
}

std::string reply(int64_t version, const char* message, const char* url) {
  BencEntity d;
  d.init_dict();
  d.set_int64("u.ver", version);
  if (message) d.set_string("u.msg", message);
  if (url) d.set_string("u.url", url);
  return bencode(d);
}

bool store(UpdateInfo& info, const std::string& bytes) { return info.StoreReply(bytes.data(), bytes.size()); }

TEST(UpdateInfoTest, AbsentReplyGivesTheDefaults) {
  UpdateInfo info;
  EXPECT_EQ(info.state(), 0x1000000u);
  EXPECT_EQ(UpdateInfo::GetVersion(info), 0);
  EXPECT_EQ(UpdateInfo::GetMessage(info), "");
  EXPECT_EQ(UpdateInfo::GetUrl(info), UpdateInfo::GetUpdateUrl());
  // No built-in server: nothing is asked until one is configured.
  EXPECT_EQ(UpdateInfo::GetUpdateUrl(), "");
  EXPECT_EQ(UpdateInfo::GetUpdateHost(), "");
  EXPECT_EQ(BuildUpdateCheckUrl(UpdateCheckQuery(), false), "");
}

TEST(UpdateInfoTest, DebugOverrideOfTheServer) {
  DebugOptions::create();
  DebugOptions* o = DebugOptions::get();
  uint32_t mask = o->log_mask();
  o->apply(R"({"update_server": "http://127.0.0.1:8080/up"})");
  EXPECT_EQ(UpdateInfo::GetUpdateUrl(), "http://127.0.0.1:8080/up/cfu.php");
  EXPECT_EQ(UpdateInfo::GetUpdateHost(), "127.0.0.1:8080/up");
  o->apply("{}");
  o->set_log_mask(mask);
  EXPECT_EQ(UpdateInfo::GetUpdateHost(), "");
}

TEST(UpdateCheckRequestTest, ParametersInKeyOrder) {
  DebugOptions::create();
  DebugOptions* o = DebugOptions::get();
  uint32_t mask = o->log_mask();
  o->apply(R"({"update_server": "https://update.corvenloft.com"})");
  UpdateCheckQuery q;
  q.language = "ptBR";
  q.os_version = "6.1.0";
  EXPECT_EQ(BuildUpdateCheckUrl(q, false),
            "https://update.corvenloft.com/cfu.php?b=sync&lang=ptBR&pl=linux&sysver=6.1.0&v=33751047");
  q.build_kind = "it";
  q.language = "a&b=c";  // values cannot add parameters
  EXPECT_EQ(BuildUpdateCheckUrl(q, true),
            "https://update.corvenloft.com/cfu.php?forced=1&b=it&lang=a%26b%3Dc&pl=linux&"
            "sysver=6.1.0&v=33751047");

  UpdateCheckQuery now = CurrentUpdateCheckQuery();
  int a = -1, b = -1, c = -1, end = 0;
  EXPECT_EQ(sscanf(now.os_version.c_str(), "%d.%d.%d%n", &a, &b, &c, &end), 3) << now.os_version.c_str();
  EXPECT_EQ(static_cast<size_t>(end), now.os_version.size());
  EXPECT_FALSE(now.language.empty());
  o->apply("{}");
  o->set_log_mask(mask);
}

TEST(UpdateInfoTest, StoresOnlyWellFormedReplies) {
  UpdateInfo info;
  ASSERT_TRUE(store(info, reply(33751100, "A new version", "https://example.invalid/dl")));
  EXPECT_EQ(UpdateInfo::GetVersion(info), 33751100);
  EXPECT_EQ(UpdateInfo::GetMessage(info), "A new version");
  EXPECT_EQ(UpdateInfo::GetUrl(info), "https://example.invalid/dl");

  BencEntity wrong_types;
  wrong_types.init_dict();
  wrong_types.set_string("u.ver", "33751200");
  BencEntity url_not_text;
  url_not_text.init_dict();
  url_not_text.set_int("u.ver", 1);
  url_not_text.set_int("u.url", 5);
  const std::string refused[] = {
      "",
      "not bencode",
      "li1ei2ee",
      "d5:u.msg2:hie",  // no version
      bencode(wrong_types),
      bencode(url_not_text),
      reply(1, "x", "y").substr(0, 10),  // cut short
  };
  for (const std::string& r : refused) {
    EXPECT_FALSE(store(info, r)) << r;
    EXPECT_EQ(UpdateInfo::GetVersion(info), 33751100) << r;  // the earlier reply stays
  }

  // A reply without message and address: those read as "" and the
  // service address.
  ASSERT_TRUE(store(info, reply(7, nullptr, nullptr)));
  EXPECT_EQ(UpdateInfo::GetMessage(info), "");
  EXPECT_EQ(UpdateInfo::GetUrl(info), "");
  info.Clear();
  EXPECT_EQ(UpdateInfo::GetUrl(info), UpdateInfo::GetUpdateUrl());
}

TEST(UpdateCheckTest, AnswersReachTheRecordOnlyOnSuccess) {
  UpdateInfo info;
  std::shared_ptr<UpdateCheck> check = UpdateCheck::Create(&info);
  std::string body = reply(40000000, "new", "https://example.invalid/x");
  Vector<uint8_t> bytes;
  bytes.append(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int64_t>(body.size()));

  HTTPResponseInfo failed;
  failed.status = 503;
  check->OnHTTPResponse(bytes, qstring(), failed);
  EXPECT_EQ(UpdateInfo::GetVersion(info), 0);
  HTTPResponseInfo ok;
  ok.status = 200;
  check->OnHTTPResponse(bytes, qstring("connection closed by peer"), ok);
  EXPECT_EQ(UpdateInfo::GetVersion(info), 0);
  check->OnHTTPResponse(bytes, qstring(), ok);
  EXPECT_EQ(UpdateInfo::GetVersion(info), 40000000);
}

TEST(UpdateCheckTest, OnlyAConfiguredServerIsAsked) {
  Server server([](const std::string&, int) {
    return answer("200 OK", "", reply(40000001, "newer", "https://example.invalid/y"));
  });
  UpdateInfo info;
  std::shared_ptr<UpdateCheck> check = UpdateCheck::Create(&info);
  // None configured: no request, no connection.
  {
    NetworkLock lock;
    EXPECT_FALSE(check->Start(false));
  }
  nettest::run_turns(10);
  EXPECT_EQ(server.connections(), 0);

  DebugOptions::create();
  DebugOptions* o = DebugOptions::get();
  uint32_t mask = o->log_mask();
  // A server address with a password: the password never reaches the log.
  const std::string port = std::to_string(server.port);
  o->apply(("{\"update_server\": \"http://upd:s3cret@127.0.0.1:" + port + "\"}").c_str());
  LogCapture log;
  {
    NetworkLock lock;
    EXPECT_TRUE(check->Start(true));
  }
  EXPECT_TRUE(nettest::run_until([&] { return UpdateInfo::GetVersion(info) == 40000001; }));
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.requests()[0].find("GET /cfu.php?forced=1&b=sync&lang="), 0u);
  EXPECT_EQ(log.Count("Update check: http://127.0.0.1:" + port + "/cfu.php?forced=1"), 1) << log.Text();
  EXPECT_EQ(log.Count("s3cret"), 0);
  o->apply("{}");
  o->set_log_mask(mask);
}

}  // namespace
