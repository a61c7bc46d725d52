// The keeper of event notifications on a simulated device of the master
// folder tests: a host over the device's folders, identity, master folder and
// listeners, and a listener that counts the announcements it hears.
#pragma once

#include <algorithm>
#include <map>
#include <string>

#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/NotificationsHost.h"
#include "tests/identity/master_folder_support.h"

namespace notif_test {

class DeviceHost : public NotificationsHost {
 public:
  explicit DeviceHost(md_test::Device& device) : d_(device) {}
  bool IsStateLoaded() const override { return d_.ready; }
  const std::vector<SyncFolder*>& GetFolders() const override { return d_.folders; }
  std::shared_ptr<UserIdentity> GetIdentity() const override { return d_.identity; }
  SyncMasterFolder* GetMasterFolder() const override { return d_.master.get(); }
  bool AddListener(SyncCoreListener* listener, const char* name) override {
    if (!d_.listeners.Add(listener, name)) return false;
    for (SyncFolder* f : d_.folders) f->AddListenerEntry(listener, name);
    return true;
  }
  bool RemoveListener(SyncCoreListener* listener) override {
    for (SyncFolder* f : d_.folders) f->RemoveListenerEntry(listener);
    return d_.listeners.Remove(listener);
  }
  ListenerRegistry<SyncCoreListener>& Listeners() override { return d_.listeners; }
  qstring GetLanguageCode() const override { return language.c_str(); }

  std::string language = "en";

 private:
  md_test::Device& d_;
};

// Counts the announcements per notification id.
struct Announcements : SyncCoreListener {
  void OnNotificationChanged(const EventNotification& n) override { heard[n.GetId().c_str()]++; }
  int Of(const qstring& id) const {
    auto it = heard.find(id.c_str());
    return it == heard.end() ? 0 : it->second;
  }
  int Total() const {
    int n = 0;
    for (const auto& [id, count] : heard) n += count;
    return n;
  }
  std::map<std::string, int> heard;
};

}  // namespace notif_test
