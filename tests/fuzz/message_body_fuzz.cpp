// Answer bodies of the message service: an optional "begin" line, Base64,
// then JSON holding the message list or an object with it as "data". A body
// that does not decode changes nothing; one that does sets the download
// time, and the last message id only ever grows.
// fuzz-max-len: 8192
// fuzz-runs: 200000
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/MarketingNotificationController.h"
#include "EventNotifications/NotificationsHost.h"
#include "foundation/bencoding.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A device without a master folder: messages are read, never stored.
class Host : public NotificationsHost {
 public:
  bool IsStateLoaded() const override { return true; }
  const std::vector<SyncFolder*>& GetFolders() const override { return folders_; }
  std::shared_ptr<UserIdentity> GetIdentity() const override { return nullptr; }
  SyncMasterFolder* GetMasterFolder() const override { return nullptr; }
  bool AddListener(SyncCoreListener*, const char*) override { return true; }
  bool RemoveListener(SyncCoreListener*) override { return true; }
  ListenerRegistry<SyncCoreListener>& Listeners() override { return listeners_; }

 private:
  std::vector<SyncFolder*> folders_;
  ListenerRegistry<SyncCoreListener> listeners_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EventNotificationsController* keeper = [] {
    auto* k = new EventNotificationsController(std::make_unique<Host>());
    k->LoadState(nullptr);
    return k;
  }();
  MarketingNotificationController fetch(*keeper);
  BencEntity state;
  state.init_dict();
  state.set_int64("_last_message_id", 5);
  fetch.LoadState(&state);
  const bool ok = fetch.ProcessBody(std::string(reinterpret_cast<const char*>(data), size));
  CHECK(fetch.last_message_id() >= 5);
  if (!ok) CHECK(fetch.downloaded() == 0 && fetch.last_message_id() == 5);
  if (ok) CHECK(fetch.downloaded() != 0);
  return 0;
}
