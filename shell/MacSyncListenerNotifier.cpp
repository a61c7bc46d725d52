// The shell's UI listener and its notifications (see MacSyncListenerNotifier.h).
#include "shell/MacSyncListenerNotifier.h"

#include <utility>
#include <vector>

#include "foundation/qvlog.h"
#include "platform/DesktopToolkit.h"
#include "platform/Localize.h"
#include "shell/MacNotifications.h"
#include "sync/SyncFolder.h"

namespace {
constexpr uint32_t kLogShell = 0x2;
}

// The observers, shared with the work queued on the main loop so that the
// work outlives the notifier safely: once the notifier is gone (`alive`
// false) or an observer removed, queued work finds nothing to call.
struct MacSyncListenerNotifier::Observers {
  // Each entry has a token, which is the unique handle AddObserver returns. The callable is held
  // by shared_ptr so Deliver can still call it outside the mutex after RemoveObserver has erased
  // the entry.
  struct Entry {
    uint64_t token;
    std::string name;
    std::shared_ptr<Observer> call;
  };
  std::mutex mutex;
  bool alive = true;
  // Tokens start at 1 because AddObserver returns 0 to mean "refused".
  uint64_t next_token = 1;
  std::vector<Entry> entries;  // in the order added

  // Runs on the main loop. Matching tokens are collected under the lock, and the calls are made
  // without it, so an observer may add or remove observers without deadlocking.
  void Deliver(const ShellNotification& notification) {
    std::vector<uint64_t> tokens;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!alive) return;
      for (const Entry& e : entries)
        if (e.name == notification.name) tokens.push_back(e.token);
    }
    // Each observer is looked up again just before its call: one removed by
    // an earlier observer of this same notification is not called.
    for (uint64_t token : tokens) {
      std::shared_ptr<Observer> call;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!alive) return;
        for (const Entry& e : entries)
          if (e.token == token) call = e.call;
      }
      // An observer added during this delivery is not in `tokens`, so it first hears the next
      // notification of that name.
      if (call) (*call)(notification);
    }
  }
};

// A null `notifications` falls back to the process's shared instance.
MacSyncListenerNotifier::MacSyncListenerNotifier(MainLoopPoster poster, MacNotifications* notifications)
    : poster_(std::move(poster)),
      notifications_(notifications ? notifications : &MacNotifications::sharedInstance()),
      observers_(std::make_shared<Observers>()) {}

// Queued lambdas still hold observers_ through their own shared_ptr. They see alive false and
// deliver nothing.
MacSyncListenerNotifier::~MacSyncListenerNotifier() {
  std::lock_guard<std::mutex> lock(observers_->mutex);
  observers_->alive = false;
  observers_->entries.clear();
}

uint64_t MacSyncListenerNotifier::AddObserver(const std::string& name, Observer observer) {
  // An empty callable is refused with token 0 and never stored.
  if (!observer) return 0;
  std::lock_guard<std::mutex> lock(observers_->mutex);
  uint64_t token = observers_->next_token++;
  // Entries are appended, so observers of one name are called in the order they were added.
  observers_->entries.push_back({token, name, std::make_shared<Observer>(std::move(observer))});
  return token;
}

// An unknown token, or 0, changes nothing. Only one entry can match because tokens are unique.
void MacSyncListenerNotifier::RemoveObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(observers_->mutex);
  auto& entries = observers_->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->token == token) {
      entries.erase(it);
      return;
    }
  }
}

void MacSyncListenerNotifier::Post(ShellNotification notification) {
  // Without a poster, every notification is dropped with a debug log.
  if (!poster_) {
    log_debug(kLogShell, "Notification %s dropped: no main loop to deliver it on", notification.name.c_str());
    return;
  }
  // The lambda captures the shared Observers, not `this`, so it can run after the notifier has
  // been destroyed.
  poster_([observers = observers_, notification = std::move(notification)] { observers->Deliver(notification); });
}

void MacSyncListenerNotifier::Notify(const std::string& name) {
  ShellNotification n;
  n.name = name;
  Post(std::move(n));
}

void MacSyncListenerNotifier::PostPlain(const char* name) {
  ShellNotification n;
  n.name = name;
  Post(std::move(n));
}

// as_object decides which field gets the folder's id and path: `object` or `user_info`. Observers
// must read the field that matches the notification name. A null folder leaves both fields unset.
void MacSyncListenerNotifier::PostFolder(const char* name, SyncFolder* folder, bool as_object) {
  ShellNotification n;
  n.name = name;
  // The folder may be gone by the time the main loop runs: its id and path
  // are copied now.
  if (folder) {
    NotifiedFolder info{folder->GetId(), std::string(folder->GetPath())};
    if (as_object)
      n.object = std::move(info);
    else
      n.user_info = std::move(info);
  }
  Post(std::move(n));
}

// Notifications without folder data carry only their name.
void MacSyncListenerNotifier::OnSettingsLoaded() { PostPlain(kOnSettingsLoaded); }
void MacSyncListenerNotifier::OnConfigLoaded() { PostPlain(kOnConfigLoaded); }
void MacSyncListenerNotifier::OnSyncPaused() { PostPlain(kOnSyncPaused); }
void MacSyncListenerNotifier::OnSyncResumed() { PostPlain(kOnSyncResumed); }
// Created and destroyed carry no folder data, unlike added and removed.
void MacSyncListenerNotifier::OnSyncFolderCreated(SyncFolder*) { PostPlain(kOnSyncFolderCreated); }
void MacSyncListenerNotifier::OnSyncFolderAdded(SyncFolder* folder) { PostFolder(kOnSyncFolderAdded, folder, false); }
void MacSyncListenerNotifier::OnSyncFolderDestroyed(SyncFolder*) { PostPlain(kOnSyncFolderDestroyed); }
// The boolean argument is ignored; only the folder's id and path are sent.
void MacSyncListenerNotifier::OnSyncFolderRemoved(SyncFolder* folder, bool) {
  PostFolder(kOnSyncFolderRemoved, folder, false);
}
void MacSyncListenerNotifier::OnSyncFolderCheckFolderPath(SyncFolder*, const char*) {
  PostPlain(kOnSyncFolderCheckFolderPath);
}
void MacSyncListenerNotifier::OnSyncFolderPermissionChanged(SyncFolder* folder) {
  PostFolder(kOnSyncFolderPermissionChanged, folder, false);
}
void MacSyncListenerNotifier::OnSyncFolderSelectiveSyncModeChanged(SyncFolder* folder, bool, bool) {
  PostFolder(kOnSelectiveSyncModeChanged, folder, false);
}
void MacSyncListenerNotifier::OnSyncFolderPaused(SyncFolder* folder) { PostFolder(kOnSyncFolderPaused, folder, false); }
void MacSyncListenerNotifier::OnSyncFolderResumed(SyncFolder* folder) {
  PostFolder(kOnSyncFolderResumed, folder, false);
}
void MacSyncListenerNotifier::OnSyncFolderMoved(SyncFolder* folder) { PostFolder(kOnSyncFolderMoved, folder, false); }
void MacSyncListenerNotifier::OnPeerFound(SyncFolder*, SyncPeer*) { PostPlain(kOnPeerFound); }
void MacSyncListenerNotifier::OnPeerLost(SyncFolder*, SyncPeer*) { PostPlain(kOnPeerLost); }
void MacSyncListenerNotifier::OnNewAccessRequest(const std::shared_ptr<AccessRequest>&) {
  PostPlain(kOnNewAccessRequest);
}
void MacSyncListenerNotifier::OnRequestStateChanged(const std::shared_ptr<AccessRequest>&) {
  PostPlain(kOnRequestStateChanged);
}
void MacSyncListenerNotifier::OnNotificationChanged(const EventNotification&) { PostPlain(kOnNotificationChanged); }

// Start and stop syncing put the folder in `object`; every other folder notification uses
// `user_info`.
void MacSyncListenerNotifier::OnFolderStartSyncing(SyncFolder* folder) {
  PostFolder(kOnFolderStartSyncing, folder, true);
}
void MacSyncListenerNotifier::OnFolderStopSyncing(SyncFolder* folder) {
  PostFolder(kOnFolderStopSyncing, folder, true);
}

// This call does not go through the main loop. It goes straight to MacNotifications, which may be
// called on any thread, and the returned id is discarded.
void MacSyncListenerNotifier::OnShowNotification(const std::shared_ptr<SyncNotification>& notification) {
  notifications_->ShowNotificatin(notification);
}

void MacSyncListenerNotifier::OnShowAlert(const qstring& title, const qstring& text) {
  if (!poster_) {
    log_info(kLogShell, "Alert \"%s\" not shown: no main loop to show it on", title.c_str());
    return;
  }
  // Copied now; the alert runs modally on the main loop while the core goes on.
  std::string button = LocalizeString("Ok");
  poster_([title = std::string(title), text = std::string(text), button = std::move(button)] {
    GetDesktopToolkit().Alert(title, text, button);
  });
}
