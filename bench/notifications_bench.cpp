// What the event notifications cost a burst of files from a peer: 50,000
// remote file events (added, changed, removed in turn) replayed through a
// folder's listener list, with the seconds tick's housekeeping once per
// 1,000 events (one simulated second each), once with only a stand-in for
// the other listeners and once with the notifications' keeper, its producers
// and the desktop notifications' listener registered as well. "ratio" is the time with the notifications over the
// time without; "ns_per_event" and "base_ns_per_event" are the two per event.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DesktopUI/SyncUserNotifications.h"
#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/FolderErrorNotification.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/PathVector.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kEvents = 50000;
constexpr int kEventsPerSecond = 1000;

// Stands for the listeners every run has (the API's events, the log).
struct OtherListeners : SyncCoreListener {
  void OnRemoteFileAdded(SyncFileEntry*, SyncFolder*, const PeerID&) override { seen++; }
  void OnRemoteFileChanged(SyncFileEntry*, SyncFolder*, const PeerID&) override { seen++; }
  void OnRemoteFileRemoved(SyncFileEntry*, SyncFolder*, const PeerID&) override { seen++; }
  uint64_t seen = 0;
};

// One running folder, no master folder; registrations go to the list the
// folder's events are delivered through.
class Host : public NotificationsHost {
 public:
  Host(std::vector<SyncFolder*>& folders, ListenerRegistry<SyncCoreListener>& list) : folders_(folders), list_(list) {}
  bool IsStateLoaded() const override { return true; }
  const std::vector<SyncFolder*>& GetFolders() const override { return folders_; }
  std::shared_ptr<UserIdentity> GetIdentity() const override { return nullptr; }
  SyncMasterFolder* GetMasterFolder() const override { return nullptr; }
  bool AddListener(SyncCoreListener* l, const char* name) override { return list_.Add(l, name); }
  bool RemoveListener(SyncCoreListener* l) override { return list_.Remove(l); }
  ListenerRegistry<SyncCoreListener>& Listeners() override { return list_; }

 private:
  std::vector<SyncFolder*>& folders_;
  ListenerRegistry<SyncCoreListener>& list_;
};

class Burst {
 public:
  Burst() {
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    root_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    key_ = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
    folder_ = std::make_unique<SyncFolder>(root_.c_str(), key_, 0, 1);
    folders_.push_back(folder_.get());
    for (int i = 0; i < kEvents; i++) {
      PathVector path(qstring(("dir" + std::to_string(i % 50) + "/file" + std::to_string(i)).c_str()));
      entries_.push_back(std::make_unique<SyncFileEntry>(*key_, path, qstring(root_.c_str()), SyncFileEntry::kEmpty));
    }
  }
  ~Burst() { rmdir(root_.c_str()); }

  // Seconds the replay took, with or without the notifications.
  double Replay(FakeClock& clock, bool notifications) {
    ListenerRegistry<SyncCoreListener> list;
    OtherListeners others;
    list.Add(&others, "others");
    std::unique_ptr<EventNotificationsController> keeper;
    // Without a registry it shows nothing; it hears the core events.
    SyncUserNotifications user(nullptr, nullptr);
    CoreLock lock;
    if (notifications) {
      list.Add(&user, "SyncUserNotifications");
      keeper = std::make_unique<EventNotificationsController>(std::make_unique<Host>(folders_, list));
      keeper->LoadState(nullptr);
      // A folder problem listed meanwhile: housekeeping checks it each time.
      folder_->GetState().SetError(FolderErrorNotification::kDiskFull);
      list.Deliver([this](SyncCoreListener* l) { l->OnDiskFull(folder_.get()); });
    }
    SyncFolder* f = folder_.get();
    const PeerID owner;
    auto start = SteadyClock::now();
    for (int i = 0; i < kEvents; i++) {
      SyncFileEntry* e = entries_[static_cast<size_t>(i)].get();
      switch (i % 3) {
        case 0: list.Deliver([&](SyncCoreListener* l) { l->OnRemoteFileAdded(e, f, owner); }); break;
        case 1: list.Deliver([&](SyncCoreListener* l) { l->OnRemoteFileChanged(e, f, owner); }); break;
        default: list.Deliver([&](SyncCoreListener* l) { l->OnRemoteFileRemoved(e, f, owner); });
      }
      if ((i + 1) % kEventsPerSecond == 0) {
        clock.advance_seconds(1);
        if (keeper) keeper->Housekeeping();
      }
    }
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    benchmark::DoNotOptimize(others.seen);
    folder_->GetState().SetError(0);
    return seconds;
  }

 private:
  std::string root_;
  std::shared_ptr<FolderKey> key_;
  std::unique_ptr<SyncFolder> folder_;
  std::vector<SyncFolder*> folders_;
  std::vector<std::unique_ptr<SyncFileEntry>> entries_;
};

void BM_NotificationsPerRemoteFileEvent(benchmark::State& state) {
  static Burst* burst = new Burst();
  FakeClock clock;
  double with = 0, without = 0;
  for (auto _ : state) {
    without += burst->Replay(clock, false);
    with += burst->Replay(clock, true);
  }
  const double events = static_cast<double>(state.iterations()) * kEvents;
  state.counters["ns_per_event"] = with * 1e9 / events;
  state.counters["base_ns_per_event"] = without * 1e9 / events;
  state.counters["ratio"] = without > 0 ? with / without : 0;
}
BENCHMARK(BM_NotificationsPerRemoteFileEvent)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
