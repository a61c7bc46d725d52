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
  Tick();  // the peer's counters are read once before they count
  struct Step {
    int64_t estimate;
    int64_t received;  // in the tick before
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
    peer.rate().Add(s.received, 0);
    Tick();
    FolderProgress p = registry.GetFolderProgress(f);
    EXPECT_EQ(p.down_percent, s.percent) << s.estimate << " " << s.received;
    EXPECT_EQ(p.down_state, s.state) << s.estimate << " " << s.received;
    // One peer: its figures are the folder's.
    ASSERT_EQ(p.peers.size(), 1u);
    EXPECT_EQ(p.peers[0].down_percent, p.down_percent) << s.estimate << " " << s.received;
    EXPECT_EQ(p.peers[0].down_left, p.down_left) << s.estimate << " " << s.received;
  }
}

TEST_F(UIListenerTest, ProgressFollowsWhatIsLeftToFetch) {
  TestFolder* f = Add("/f/transfer");
  // A registry made after the folder (on first use) follows it as well.
  Registry late{&manager};
  SyncPeer& peer = f->AddOnlinePeer(7);
  FolderProgress p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_percent, 100);

  // 10 bytes a second arrive: the first reading of the counters only starts
  // the count.
  peer.down_estimate = 200;
  peer.rate().Add(10, 0);
  Tick();
  p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_state, 1);
  EXPECT_EQ(p.down_percent, 0);
  peer.down_estimate = 50;
  peer.rate().Add(10, 0);
  Tick();
  p = registry.GetFolderProgress(f);
  EXPECT_EQ(p.down_state, 2);
  EXPECT_EQ(p.down_percent, 75);
  EXPECT_EQ(p.down_speed, 10);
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

// Each peer's row and the folder come from the same readings: what is left
// with a peer shrinks with the bytes it moved although its estimate is
// recounted only now and then, a peer that moves bytes is never shown done,
// and the folder's rates are the sums of its peers' rates, which follow the
// bytes of the last few seconds and read 0 once a tick moved nothing.
TEST_F(UIListenerTest, PeersFiguresComeFromTheirBytesAndAddUpToTheFolder) {
  TestFolder* f = Add("/f/shared");
  SyncPeer& sender = f->AddOnlinePeer(1);    // we send to it
  SyncPeer& receiver = f->AddOnlinePeer(2);  // we receive from it
  Tick();
  struct Step {
    int64_t up_estimate, down_estimate;  // as last recounted
    int64_t sent, received;              // in the tick before
    int64_t up_left, down_left;          // the peers' rows
    int32_t up_percent, down_percent;
    int64_t up_speed, down_speed;  // the peers' rates, also the folder's
  };
  const Step steps[] = {
      // Sending before the recount knows of it: not done, nothing known left.
      {0, 0, 400, 0, 0, 0, 0, 100, 400, 0},
      // The recount: 1000 to send (400 were before it), 2000 to receive.
      {1000, 2000, 100, 500, 900, 1500, 36, 25, 250, 250},
      {1000, 2000, 500, 500, 400, 1000, 72, 50, 333, 333},
      // All bytes moved while the estimates still read the old counts: the
      // rows say nothing is left, yet neither reads done while they move.
      {1000, 2000, 400, 1000, 0, 0, 99, 99, 350, 500},
      // Nothing moves, the stale counts stay: the rows still say nothing
      // left, and no rate.
      {1000, 2000, 0, 0, 0, 0, 99, 99, 0, 0},
      // The recount says so too: done.
      {0, 0, 0, 0, 0, 0, 100, 100, 0, 0},
      // Moving again, the rates span the last five seconds.
      {0, 0, 100, 0, 0, 0, 0, 100, 200, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "sent " << s.sent << ", received " << s.received);
    sender.up_estimate = s.up_estimate;
    receiver.down_estimate = s.down_estimate;
    sender.rate().Add(0, s.sent);
    receiver.rate().Add(s.received, 0);
    Tick();
    const FolderProgress p = registry.GetFolderProgress(f);
    ASSERT_EQ(p.peers.size(), 2u);
    const PeerProgress* up = p.FindPeer(sender.GetId());
    const PeerProgress* down = p.FindPeer(receiver.GetId());
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->up_left, s.up_left);
    EXPECT_EQ(down->down_left, s.down_left);
    EXPECT_EQ(up->up_percent, s.up_percent);
    EXPECT_EQ(down->down_percent, s.down_percent);
    EXPECT_EQ(up->up_speed, s.up_speed);
    EXPECT_EQ(down->down_speed, s.down_speed);
    EXPECT_EQ(up->down_speed + down->down_speed, p.down_speed);
    EXPECT_EQ(up->up_speed + down->up_speed, p.up_speed);
    EXPECT_EQ(registry.GetPeerProgress(f, sender.GetId()).up_left, s.up_left);
  }
}
