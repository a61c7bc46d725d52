// The UI-listener registry over a manager of the test's own: double
// registration and the fan-out, the settling of local and remote bursts into
// finished/started/stopped signals, the all-paused state and the transfer
// progress of a folder.
#include "DesktopUI/SyncUIListenerController.h"

#include <functional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/SockAddr.h"
#include "sync/PeerID.h"
#include "sync/SyncPeer.h"
#include "tests/core/sync_manager_support.h"

namespace {

class Recorder : public SyncUIListener {
 public:
  explicit Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void OnFolderStartSyncing(SyncFolder*) override { log_->push_back(name_ + ":start"); }
  void OnFolderStopSyncing(SyncFolder*) override { log_->push_back(name_ + ":stop"); }
  void OnFolderActivityFinished(SyncFolder*, bool remote) override {
    log_->push_back(name_ + (remote ? ":finished-remote" : ":finished-local"));
  }
  void OnShowAlert(const qstring& title, const qstring&) override {
    log_->push_back(name_ + ":alert " + std::string(title));
    if (on_alert) on_alert();
  }
  std::function<void()> on_alert;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Transfers count as active when the test says so.
class Registry : public SyncUIListenerController {
 public:
  using SyncUIListenerController::SyncUIListenerController;
  bool active = true;

 protected:
  bool TransferActive() const override { return active; }
};

class TestFolder : public SyncFolder {
 public:
  TestFolder(const char* path, uint64_t id) : SyncFolder(path, nullptr, kFolderAccessReadWrite, id) {}
  void SetDownloadSpeed(uint64_t speed) { statistics_.download_speed = speed; }
  void Receive(uint64_t bytes) { statistics_.bytes_received += bytes; }
  void SetService() { is_service_folder_ = true; }
  SyncPeer& AddOnlinePeer(uint8_t tag) {
    uint8_t id[20];
    memset(id, tag, sizeof id);
    auto peer = std::make_shared<SyncPeer>(PeerID(id), static_cast<int32_t>(peers_.size()));
    peer->SetAddress(SockAddr::from_ip4(0x7F000001, 4000 + tag), kTransportZrt, true, 0, Vector<uint8_t>());
    peers_.push_back(peer);
    return *peer;
  }
};

class UIListenerTest : public SyncManagerTest {
 protected:
  TestFolder* Add(const char* path) {
    static uint64_t next_id = 100;
    auto* f = new TestFolder(path, next_id++);
    CoreLock lock;
    manager.AddFolderToList(f);
    return f;
  }
  void Tick(int64_t seconds = 1) {
    clock.advance_seconds(seconds);
    CoreLock lock;
    registry.OnSecondsTick(seconds_clock());
  }

  FakeClock clock;
  SyncManager manager;
  Registry registry{&manager};
  std::vector<std::string> log;
};

}  // namespace

TEST_F(UIListenerTest, RegistersTwiceAndFansOutInOrder) {
  Recorder a("a", &log), b("b", &log), c("c", &log);
  EXPECT_TRUE(manager.listeners().Contains(&registry));
  EXPECT_FALSE(registry.AddListener(nullptr, "null"));
  EXPECT_TRUE(registry.AddListener(&a, "a"));
  EXPECT_FALSE(registry.AddListener(&a, "a again"));
  EXPECT_TRUE(registry.AddListener(&b, "b"));
  EXPECT_TRUE(manager.listeners().Contains(&a));
  EXPECT_TRUE(manager.listeners().Contains(&b));

  // A listener that removes itself while being called: the one after it is
  // still called, once, and the walk ends at the list's end.
  a.on_alert = [&] { registry.RemoveListener(&a); };
  registry.OnShowAlert("t", "x");
  EXPECT_EQ(log, (std::vector<std::string>{"a:alert t", "b:alert t"}));
  EXPECT_FALSE(manager.listeners().Contains(&a));
  EXPECT_STREQ(last_delivery_record()->name(), "b");

  // Never added here, but known to the core: false, and the core forgets it.
  manager.AddListener(&c, "c");
  EXPECT_FALSE(registry.RemoveListener(&c));
  EXPECT_FALSE(manager.listeners().Contains(&c));
  EXPECT_TRUE(registry.RemoveListener(&b));
}

TEST_F(UIListenerTest, LocalBurstSettlesAfterTwoSecondsThenShowsASyncingBlip) {
  Recorder r("r", &log);
  registry.AddListener(&r, "r");
  TestFolder* f = Add("/f/local");
  registry.OnLocalFileAdded("x", f);
  Tick();  // one second since the change: not yet
  EXPECT_TRUE(log.empty());
  Tick();  // two seconds
  EXPECT_EQ(log, (std::vector<std::string>{"r:finished-local"}));
  Tick();
  Tick();  // the idle count reaches four: a start, and a stop one tick later
  EXPECT_EQ(log, (std::vector<std::string>{"r:finished-local", "r:start"}));
  Tick();
  Tick();
  EXPECT_EQ(log, (std::vector<std::string>{"r:finished-local", "r:start", "r:stop"}));

  // Changes from peers are reported at the end of their busy period only.
  log.clear();
  registry.OnSyncFolderBusyEnd(f);
  EXPECT_TRUE(log.empty());
  registry.OnRemoteFileChanged(nullptr, f, PeerID());
  registry.OnSyncFolderBusyEnd(f);
  EXPECT_EQ(log, (std::vector<std::string>{"r:finished-remote"}));
  registry.RemoveListener(&r);
}

TEST_F(UIListenerTest, AllPausedFollowsUserFoldersAndTheManager) {
  EXPECT_FALSE(registry.IsPaused());
  manager.PauseAll();
  EXPECT_TRUE(registry.IsPaused());  // no folder yet: the manager's flag
  manager.ResumeAll();
  TestFolder* service = Add("/f/service");
  service->SetService();
  TestFolder* a = Add("/f/a");
  TestFolder* b = Add("/f/b");
  a->GetState().SetPaused(true);
  registry.OnSyncFolderPaused(a);
  EXPECT_FALSE(registry.IsPaused());
  b->GetState().SetPaused(true);
  registry.OnSyncFolderPaused(b);
  EXPECT_TRUE(registry.IsPaused());  // the running service folder does not count
}

// The peers' estimate is recounted only now and then: while it stands still
// (or reads nothing yet) the bytes received count, and the folder never
// reads 100 before the transfer has ended.
TEST_F(UIListenerTest, ProgressCountsTheBytesReceivedUntilTheTransferEnds) {
  TestFolder* f = Add("/f/large");
  SyncPeer& peer = f->AddOnlinePeer(8);
  f->SetDownloadSpeed(100);
  struct Step {
    int64_t estimate;
    uint64_t received;  // in the tick before
    int32_t percent;
    int32_t state;
  };
  const Step steps[] = {
      {0, 0, 100, 0},      // idle
      {0, 50, 0, 1},       // bytes before any estimate: started, not done
      {1000, 100, 15, 2},  // the estimate: 150 of 1050 received
      {1000, 350, 48, 2},  // the estimate stands still: 500 of 1050
      {1000, 640, 99, 2},  // more received than the estimate knew of
      {600, 0, 99, 2},     // a late recount does not move it back
      {0, 10, 99, 2},      // nothing left to fetch as counted, bytes still arriving
      {0, 0, 100, 3},      // the end
      {0, 0, 100, 0},
  };
  for (const Step& s : steps) {
    peer.down_estimate = s.estimate;
    f->Receive(s.received);
    Tick();
    FolderProgress p = registry.GetFolderProgress(f);
    EXPECT_EQ(p.down_percent, s.percent) << s.estimate << " " << s.received;
    EXPECT_EQ(p.down_state, s.state) << s.estimate << " " << s.received;
  }
}

TEST_F(UIListenerTest, ProgressFollowsWhatIsLeftToFetch) {
  TestFolder* f = Add("/f/transfer");
  // A registry made after the folder (on first use) follows it as well.
  Registry late{&manager};
  SyncPeer& peer = f->AddOnlinePeer(7);
  f->SetDownloadSpeed(10);
  FolderProgress p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_percent, 100);

  peer.down_estimate = 200;
  Tick();
  p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_state, 1);
  EXPECT_EQ(p.down_percent, 0);
  peer.down_estimate = 50;
  Tick();
  p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_state, 2);
  EXPECT_EQ(p.down_percent, 75);
  EXPECT_EQ(p.down_seconds_left, 5);
  EXPECT_EQ(p.up_percent, 100);
  {
    CoreLock lock;
    late.OnSecondsTick(seconds_clock());
  }
  EXPECT_EQ(late.GetFolderProgress(f).down_state, 1);

  // More to fetch mid-run grows the total instead of starting over, and the
  // share done does not drop: 150 left of 300 still reads 75.
  peer.down_estimate = 150;
  Tick();
  EXPECT_EQ(registry.GetFolderProgress(f).down_percent, 75);
  peer.down_estimate = 60;
  Tick();
  EXPECT_EQ(registry.GetFolderProgress(f).down_percent, 80);

  // Nothing is counted while no transfer is active, and an offline peer
  // never counts.
  registry.active = false;
  Tick();
  p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_state, 3);
  EXPECT_EQ(p.down_percent, 100);
  registry.active = true;
  peer.ClearAddress();
  Tick();
  EXPECT_EQ(registry.GetFolderProgress(f).down_state, 0);
}
