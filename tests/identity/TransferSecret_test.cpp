// The hand-over of the master key without a network: the messages each side
// takes or refuses, the sending side's time limit, where the transfer key is
// announced, and the device link of both kinds through the controller.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/bencoding.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncTransferSecret.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncTcpReq.h"
#include "tests/common/log_capture.h"
#include "tests/identity/master_folder_support.h"

namespace {

struct Heard : SyncTransferSecretDelegate {
  int32_t OnSecretReceived(SyncTransferSecret*, const qstring& secret, const qstring& data) override {
    secrets.push_back(std::string(secret.c_str()) + "|" + data.c_str());
    return 0;
  }
  void OnTransferError(SyncTransferSecret*, int32_t code) override { codes.push_back(code); }
  std::vector<std::string> secrets;
  std::vector<int32_t> codes;
};

// {"m": m} with further string keys; an empty `m` leaves "m" out.
BencEntity Message(const std::string& m, const std::vector<std::pair<const char*, std::string>>& more = {}) {
  BencEntity d;
  d.init_dict();
  if (!m.empty()) d.set_string("m", m.c_str());
  for (const auto& [key, value] : more) d.set_string(key, value.data(), static_cast<int64_t>(value.size()));
  return d;
}

// Hands the message to the transfer on a request of its own, as an
// accepted connection under the transfer key would.
void Deliver(SyncTransferSecret& transfer, BencEntity message) {
  auto* request = new SyncTcpReq;
  {
    CoreLock lock;
    transfer.OnMessage(request, message);
  }
  delete request;
}

// What each side takes from a device that holds the transfer key: the
// receiving side one key with its purpose word, the sending side only the
// confirmation; an unknown command is an error on both.
TEST(TransferSecret, MessagesEachSideTakes) {
  Settings::ResetForTest();
  const std::string key = SyncSecret::GenerateMaster().c_str();
  const std::string other = SyncSecret::GenerateMaster().c_str();
  const BencEntity secret = Message("secret", {{"data", "ms"}, {"secret", key}});
  struct Case {
    const char* name;
    bool sending;
    std::vector<BencEntity> messages;
    std::vector<std::string> secrets;
    std::vector<int32_t> codes;
    bool finished;
  } cases[] = {
      {"a key", false, {secret}, {key + "|ms"}, {0}, true},
      {"a second key is not taken",
       false,
       {secret, Message("secret", {{"data", "ms"}, {"secret", other}})},
       {key + "|ms"},
       {0},
       true},
      {"a message without a command only ends its request", false, {Message(""), secret}, {key + "|ms"}, {0}, true},
      {"an unknown command", false, {Message("bogus")}, {}, {SE_MC_INVALID_MESSAGE}, false},
      {"a key without its text", false, {Message("secret", {{"data", "ms"}})}, {}, {SE_MC_INVALID_MESSAGE}, false},
      {"an oversized key",
       false,
       {Message("secret", {{"data", "ms"}, {"secret", std::string(SyncTransferSecret::kMaxText + 1, 'A')}})},
       {},
       {SE_MC_INVALID_MESSAGE},
       false},
      {"the other side ends it", false, {Message("disconnect")}, {}, {0}, true},
      {"a key offered to the sending side", true, {secret}, {}, {SE_MC_INVALID_MESSAGE}, false},
      {"the confirmation", true, {Message("disconnect")}, {}, {0}, true},
      {"an unknown answer", true, {Message("bogus"), Message("")}, {}, {SE_MC_INVALID_MESSAGE}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    std::shared_ptr<SyncTransferSecret> transfer = SyncTransferSecret::CreateWithNewKey(&heard);
    ASSERT_TRUE(transfer);
    if (c.sending) transfer->SendSecret(other.c_str(), "ms");
    for (BencEntity& m : c.messages) Deliver(*transfer, std::move(m));
    EXPECT_EQ(heard.secrets, c.secrets);
    EXPECT_EQ(heard.codes, c.codes);
    EXPECT_EQ(transfer->Finished(), c.finished);
  }
}

// The sending side gives up after its time limit; the receiving side waits
// for as long as its link is the current one.
TEST(TransferSecret, SendingSideStopsAtItsTimeLimit) {
  Settings::ResetForTest();
  FakeClock clock;
  Heard sender_heard, receiver_heard;
  std::shared_ptr<SyncTransferSecret> receiver = SyncTransferSecret::CreateWithNewKey(&receiver_heard);
  std::shared_ptr<SyncTransferSecret> sender = SyncTransferSecret::Create(receiver->GetKeyText(), &sender_heard);
  ASSERT_TRUE(sender);
  sender->SendSecret(SyncSecret::GenerateMaster(), "ms");
  for (int64_t s = 1; s < SyncTransferSecret::kSendSeconds; s++) {
    clock.advance_seconds(1);
    CoreLock lock;
    sender->SecondsTick();
    receiver->SecondsTick();
  }
  EXPECT_FALSE(sender->Finished());
  clock.advance_seconds(1);
  {
    CoreLock lock;
    sender->SecondsTick();
  }
  EXPECT_TRUE(sender->Finished());
  EXPECT_EQ(sender_heard.codes, std::vector<int32_t>{SE_UNKNOWN_ERROR});
  clock.advance_seconds(3600);
  {
    CoreLock lock;
    receiver->SecondsTick();
  }
  EXPECT_FALSE(receiver->Finished());
  EXPECT_TRUE(receiver_heard.codes.empty());
}

// The transfer key's share goes to the local network and the known hosts;
// trackers and relays hear of it only when the setting allows.
TEST(TransferSecret, AnnouncedToServersOnlyWhenAllowed) {
  Settings::ResetForTest();
  Heard heard;
  std::shared_ptr<SyncTransferSecret> quiet = SyncTransferSecret::CreateWithNewKey(&heard);
  EXPECT_TRUE(quiet->discovery_settings().use_lan_broadcast);
  EXPECT_FALSE(quiet->discovery_settings().use_tracker);
  EXPECT_FALSE(quiet->discovery_settings().use_relay);
  g_settings.md_transfer_through_servers = true;
  std::shared_ptr<SyncTransferSecret> allowed = SyncTransferSecret::CreateWithNewKey(&heard);
  EXPECT_TRUE(allowed->discovery_settings().use_tracker);
  EXPECT_TRUE(allowed->discovery_settings().use_relay);
  Settings::ResetForTest();
}

struct Fixture {
  explicit Fixture(uint8_t n) : device(n, SyncSecret::GenerateMaster()) { controller.SetHost(&device); }
  md_test::Device device;
  MasterFolderController controller;
};

// The identity link: the device without a master folder waits under a new
// transfer key; the device that applies it makes its master folder when it
// has none and sends that key; the key received becomes a join. Neither
// the links nor the keys reach the log.
TEST(TransferSecret, IdentityLinkThroughTheController) {
  FakeClock clock;
  LogCapture log;
  Fixture receiver(1), sender(2), lonely(3);
  receiver.device.name = "new laptop";
  const std::string link = receiver.controller.BuildLink().c_str();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(link, match, std::regex("qvsync://(A[A-Z2-7]{32})/\\?t=mf&st=if&dn=new%20laptop")))
      << link;
  const std::string transfer_key = match[1];
  SyncTransferSecret* waiting = receiver.controller.GetTransfer();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->GetKeyText().c_str(), transfer_key);

  // A device without an identity has nothing to hand over.
  lonely.device.identity.reset();
  EXPECT_EQ(lonely.controller.ApplyLink(link.c_str()), SE_SM_NO_IDENTITY);
  EXPECT_FALSE(lonely.controller.GetMasterFolder());
  EXPECT_FALSE(lonely.controller.GetTransfer());

  // The sender makes its master folder first, then sends its key.
  ASSERT_EQ(sender.controller.ApplyLink(link.c_str()), 0);
  ASSERT_TRUE(sender.controller.GetMasterFolder());
  EXPECT_FALSE(sender.controller.GetMasterFolder()->IsWaitingIdentity());
  ASSERT_TRUE(sender.controller.GetTransfer());
  EXPECT_EQ(sender.controller.GetTransfer()->GetKeyText().c_str(), transfer_key);
  const std::string master_key = sender.controller.GetMasterFolder()->GetKey()->GetSecret()->GetText().c_str();

  // A key for another purpose is refused; the master key is a join.
  EXPECT_NE(receiver.controller.OnSecretReceived(waiting, master_key.c_str(), "xx"), 0);
  EXPECT_FALSE(receiver.controller.GetMasterFolder());
  Deliver(*waiting, Message("secret", {{"data", "ms"}, {"secret", master_key}}));
  ASSERT_TRUE(receiver.controller.GetMasterFolder());
  EXPECT_TRUE(receiver.controller.GetMasterFolder()->IsWaitingIdentity());
  EXPECT_EQ(receiver.controller.GetMasterFolder()->GetKey()->GetSecret()->GetText().c_str(), master_key);
  // The finished transfer goes at the next tick.
  receiver.controller.SecondsTick();
  EXPECT_FALSE(receiver.controller.GetTransfer());

  // The sender's hand-over ends at its time limit, or at shutdown.
  for (int64_t s = 0; s < SyncTransferSecret::kSendSeconds && sender.controller.GetTransfer(); s++) {
    clock.advance_seconds(1);
    sender.controller.SecondsTick();
  }
  EXPECT_FALSE(sender.controller.GetTransfer());
  ASSERT_EQ(sender.controller.Disconnect(), 0);
  sender.controller.BuildLink();
  ASSERT_TRUE(sender.controller.GetTransfer());
  sender.controller.StopTransfer();
  EXPECT_FALSE(sender.controller.GetTransfer());

  EXPECT_EQ(log.Count(transfer_key), 0);
  EXPECT_EQ(log.Count(master_key), 0);
}

}  // namespace
