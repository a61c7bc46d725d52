// The shell's UI listener: the core calls it on its own threads, and it turns
// the core events the shell follows into named notifications delivered on
// the toolkit's main loop, where the shell's objects (tray, folder icons,
// file-manager link, ...) observe them by name. It also hands the core's
// desktop notifications to MacNotifications and shows the core's alerts on
// the main loop. The core never waits for the shell: every handler copies
// what it needs and posts.
//
// How the graphical run uses it: on the main thread, once the core's
// settings are loaded, it creates the notifier with the toolkit's main-loop
// poster, registers it with the UI-listener registry
// (SyncUIListenerController::AddListener(notifier, kMacSyncListenerName))
// under the core lock, and adds the observers of the names it cares about;
// before shutdown it removes the registration (core lock) and then destroys
// the notifier, after which nothing queued reaches an observer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DesktopUI/SyncUIListener.h"

class MacNotifications;

// The name the notifier is registered under with the UI-listener registry.
inline constexpr const char* kMacSyncListenerName = "MacSyncListener";

// Notification names.
inline constexpr const char* kOnSettingsLoaded = "QVSyncOnSettingsLoaded";
inline constexpr const char* kOnConfigLoaded = "QVSyncOnConfigLoaded";
inline constexpr const char* kOnSyncPaused = "QVSyncOnSyncPaused";
inline constexpr const char* kOnSyncResumed = "QVSyncOnSyncResumed";
inline constexpr const char* kOnSyncFolderCreated = "QVSyncOnSyncFolderCreated";
inline constexpr const char* kOnSyncFolderAdded = "QVSyncOnSyncFolderAdded";
inline constexpr const char* kOnSyncFolderDestroyed = "QVSyncOnSyncFolderDestroyed";
inline constexpr const char* kOnSyncFolderRemoved = "QVSyncOnSyncFolderRemoved";
inline constexpr const char* kOnSyncFolderCheckFolderPath = "QVSyncOnSyncFolderCheckFolderPath";
inline constexpr const char* kOnSyncFolderPermissionChanged = "QVSyncOnSyncFolderPermissionChanged";
inline constexpr const char* kOnSelectiveSyncModeChanged = "QVSyncOnSelectiveSyncModeChanged";
inline constexpr const char* kOnSyncFolderPaused = "QVSyncOnSyncFolderPaused";
inline constexpr const char* kOnSyncFolderResumed = "QVSyncOnSyncFolderResumed";
inline constexpr const char* kOnSyncFolderMoved = "QVSyncOnSyncFolderMoved";
inline constexpr const char* kOnPeerFound = "QVSyncOnPeerFound";
inline constexpr const char* kOnPeerLost = "QVSyncOnPeerLost";
inline constexpr const char* kOnNewAccessRequest = "QVSyncOnNewAccessRequest";
inline constexpr const char* kOnRequestStateChanged = "QVSyncOnRequestStateChanged";
inline constexpr const char* kOnNotificationChanged = "QVSyncOnNotificationChanged";
inline constexpr const char* kOnFolderStartSyncing = "QVSyncOnFolderStartSyncing";
inline constexpr const char* kOnFolderStopSyncing = "QVSyncOnFolderStopSyncing";

// A folder as a notification carries it, copied when the event happened.
struct NotifiedFolder {
  uint64_t folder_id = 0;
  std::string path;
};

struct ShellNotification {
  std::string name;
  // Folder events carry the folder here, the two syncing events as the
  // object; every other notification carries neither.
  std::optional<NotifiedFolder> user_info;
  std::optional<NotifiedFolder> object;
};

// Hands work to the toolkit's main loop: it runs there later, never inside
// the call, and work posted earlier runs first. Any thread.
using MainLoopPoster = std::function<void(std::function<void()> work)>;

class MacSyncListenerNotifier : public SyncUIListener {
 public:
  using Observer = std::function<void(const ShellNotification&)>;

  // `poster` null: notifications are dropped (logged). `notifications`
  // null: the process's shared instance.
  explicit MacSyncListenerNotifier(MainLoopPoster poster, MacNotifications* notifications = nullptr);
  // Notifications still queued then reach no observer.
  ~MacSyncListenerNotifier() override;
  MacSyncListenerNotifier(const MacSyncListenerNotifier&) = delete;
  MacSyncListenerNotifier& operator=(const MacSyncListenerNotifier&) = delete;

  // Observers are called on the main loop for notifications of that name, in
  // the order they were added. The token (never 0) removes the observer;
  // once RemoveObserver returned it is never called again, also for
  // notifications already queued. An observer may add or remove observers.
  uint64_t AddObserver(const std::string& name, Observer observer);
  void RemoveObserver(uint64_t token);
  // A notification of the shell's own (no folder), delivered like the
  // core's. Any thread.
  void Notify(const std::string& name);

  // Core events (any core thread, core lock held).
  void OnSettingsLoaded() override;
  void OnConfigLoaded() override;
  void OnSyncPaused() override;
  void OnSyncResumed() override;
  void OnSyncFolderCreated(SyncFolder* folder) override;
  void OnSyncFolderAdded(SyncFolder* folder) override;
  void OnSyncFolderDestroyed(SyncFolder* folder) override;
  void OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) override;
  void OnSyncFolderCheckFolderPath(SyncFolder* folder, const char* root_path) override;
  void OnSyncFolderPermissionChanged(SyncFolder* folder) override;
  void OnSyncFolderSelectiveSyncModeChanged(SyncFolder* folder, bool selective, bool selective_again) override;
  void OnSyncFolderPaused(SyncFolder* folder) override;
  void OnSyncFolderResumed(SyncFolder* folder) override;
  void OnSyncFolderMoved(SyncFolder* folder) override;
  void OnPeerFound(SyncFolder* folder, SyncPeer* peer) override;
  void OnPeerLost(SyncFolder* folder, SyncPeer* peer) override;
  void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;
  void OnNotificationChanged(const EventNotification& notification) override;

  // UI events.
  void OnFolderStartSyncing(SyncFolder* folder) override;
  void OnFolderStopSyncing(SyncFolder* folder) override;
  // Handed to MacNotifications on the calling thread.
  void OnShowNotification(const std::shared_ptr<SyncNotification>& notification) override;
  // The toolkit's alert (title, the translation of "Ok", the text shown as
  // it is) runs on the main loop; the caller does not wait for it.
  void OnShowAlert(const qstring& title, const qstring& text) override;

  struct Observers;

 private:
  void Post(ShellNotification notification);
  void PostPlain(const char* name);
  void PostFolder(const char* name, SyncFolder* folder, bool as_object);

  MainLoopPoster poster_;
  MacNotifications* notifications_;
  std::shared_ptr<Observers> observers_;
};
