// The newsletter request: its URL with the escaped Base64 address and the
// client id only while statistics may be sent, the setting kept, and one
// request to a configured update server on loopback (none without one).
#include "http/Newsletter.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/DebugOptions.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/common/temp_dir.h"
#include "tests/net/http_client_support.h"

using namespace httpsrv;

namespace {

class NewsletterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugOptions::create();
    ASSERT_TRUE(dir_.ok());
    SetStoragePath((dir_.path() + "/").c_str());
    Settings::ResetForTest();
    Settings::MarkLoaded();
    mask_ = DebugOptions::get()->log_mask();
  }
  void TearDown() override {
    UseServer("");
    Settings::ResetForTest();
    SetStoragePath("");
  }
  void UseServer(const std::string& base) {
    DebugOptions* o = DebugOptions::get();
    o->apply(base.empty() ? "{}" : ("{\"update_server\": \"" + base + "\"}").c_str());
    o->set_log_mask(mask_);
  }

  TempDir dir_;
  uint32_t mask_ = 0;
};

}  // namespace

TEST_F(NewsletterTest, TheUrlCarriesTheEscapedAddressAndTheIdOnlyWithStatistics) {
  EXPECT_EQ(NewsletterUrl("a@b.test", "web"), "");  // no update server, no address
  UseServer("https://updates.example.test");
  Settings::SetFromText(Settings::FindByName("computer_id"), "CID42");
  const struct {
    bool statistics;
    const char* email;
    const char* target;
    const char* url;
  } cases[] = {
      // "Pj4+Pz8/QHgudGVzdA==" with "+", "/" and "=" escaped.
      {false, ">>>???@x.test", "web",
       "https://updates.example.test/subscribe.php?email=Pj4%2BPz8%2FQHgudGVzdA%3D%3D&target=web"},
      {true, "a@b.test", "web", "https://updates.example.test/subscribe.php?email=YUBiLnRlc3Q%3D&target=web&id=CID42"},
      // A target cannot add parameters.
      {false, "a@b.test", "x&id=forged",
       "https://updates.example.test/subscribe.php?email=YUBiLnRlc3Q%3D&target=x%26id%3Dforged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    g_settings.send_statistics = c.statistics;
    EXPECT_EQ(NewsletterUrl(c.email, c.target), c.url);
  }
}

TEST_F(NewsletterTest, OneRequestGoesToAConfiguredServerOnly) {
  Server server([](const std::string&, int) { return answer("200 OK", "", "thanks"); });
  g_settings.send_statistics = false;
  EXPECT_FALSE(IsEmailSet());
  EXPECT_FALSE(SubscribeEmail("a@b.test", "web"));  // no update server: nothing sent
  EXPECT_TRUE(IsEmailSet());                        // but the address counts as given
  nettest::run_turns(5);
  EXPECT_EQ(server.connections(), 0);

  UseServer("http://127.0.0.1:" + std::to_string(server.port));
  EXPECT_TRUE(SubscribeEmail("a@b.test", "web"));
  ASSERT_TRUE(nettest::run_until([&] { return server.count() == 1; }));
  const std::string req = server.requests()[0];
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /subscribe.php?email=YUBiLnRlc3Q%3D&target=web HTTP/1.1");
  EXPECT_TRUE(has_header(req, "User-Agent: Corvenloft Sync(33751047)"));
  nettest::run_turns(5);
  EXPECT_EQ(server.count(), 1u);
}
