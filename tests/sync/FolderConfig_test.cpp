// Folder configurations: folders without a server of their own share the
// default configuration (the configuration file's servers), a key naming a
// server has its own domain (shared by keys naming the same one, empty
// here), and a discovery asks its folder's configuration for its tracker and
// relays.
#include "sync/FolderConfig.h"

#include <gtest/gtest.h>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/FoundationSettings.h"
#include "foundation/strfmt.h"
#include "net/network.h"
#include "sync/PeerID.h"
#include "sync/SyncDiscovery.h"

namespace {

std::string text_of(const SockAddr& a) { return string_fmt("%A", a).c_str(); }

class FolderConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    uint8_t own[20] = {0x20, 1};
    foundation_settings::set_peer_id(own);
    FolderConfig::SetDefault(FolderConfig::FromAddresses(
        {SockAddr::parse("198.51.100.1"), SockAddr::parse("198.51.100.2:4000")},
        {SockAddr::parse("198.51.100.9:5000")}, {}));
  }
  void TearDown() override { FolderConfig::SetDefault(nullptr); }
};

TEST_F(FolderConfigTest, DomainsAndWhatADiscoveryIsGiven) {
  const qstring text = SyncSecret::GenerateV3();
  std::shared_ptr<FolderKey> plain = CreateUnmanagedFolderKey(text.c_str());
  std::shared_ptr<FolderKey> other = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  std::shared_ptr<FolderKey> hosted = CreateUnmanagedFolderKey((text + "@config.example:8080").c_str());
  std::shared_ptr<FolderKey> hosted2 =
      CreateUnmanagedFolderKey((SyncSecret::GenerateV3() + "@config.example:8080").c_str());
  ASSERT_TRUE(plain && other && hosted && hosted2);

  EXPECT_EQ(FolderConfig::GetForFolder(*plain), FolderConfig::GetForFolder(*other));
  std::shared_ptr<FolderConfig> own_domain = FolderConfig::GetForFolder(*hosted);
  EXPECT_NE(own_domain, FolderConfig::GetForFolder(*plain));
  EXPECT_EQ(own_domain, FolderConfig::GetForFolder(*hosted2));
  // Nothing fills a named server's domain yet: no tracker, no relay.
  EXPECT_EQ(own_domain->GetTracker(*hosted), SockAddr::any());

  // Asked, not announcing.
  DiscoverySettings quiet;
  quiet.use_tracker = false;
  SyncDiscovery discovery(plain, nullptr, std::weak_ptr<SyncTcpReqCallback>(), &quiet);
  const std::string tracker = text_of(discovery.config().ChooseTracker());
  EXPECT_TRUE(tracker == "198.51.100.1:3000" || tracker == "198.51.100.2:4000") << tracker;
  // Every folder of a device with this key picks the same tracker.
  EXPECT_EQ(text_of(FolderConfig::GetForFolder(*plain)->GetTracker(*plain)), tracker);
  uint8_t remote[20] = {0x30, 2};
  EXPECT_EQ(text_of(discovery.config().ChooseRelay(PeerID::Own(), PeerID(remote))), "198.51.100.9:5000");

  SyncDiscovery elsewhere(hosted, nullptr, std::weak_ptr<SyncTcpReqCallback>(), &quiet);
  EXPECT_EQ(elsewhere.config().ChooseTracker(), SockAddr::any());
  EXPECT_EQ(elsewhere.config().ChooseRelay(PeerID::Own(), PeerID(remote)), SockAddr::any());
}

}  // namespace
