// The sync manager's core object: the seconds tick (rescans, activity, the
// listeners' tick) on its own and on a running sync thread, pause and stop,
// listener copies in folders, datagrams (also through the peer port's UDP
// socket), identity checks and shutdown.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/SyncPacket.h"
#include "foundation/Clock.h"
#include "foundation/SockAddr.h"
#include "identity/UserIdentity.h"
#include "net/UDPSocketManager.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/UsageCounters.h"
#include "tests/core/sync_manager_support.h"
#include "tests/net/net_support.h"
#include "tests/runtime/sync_thread_support.h"
#include "transfer/diskio.h"

namespace {

// A folder of the test with its own files controller.
SyncFolder* MakeFolder(const char* path, std::shared_ptr<FakeController>* controller = nullptr) {
  static uint64_t next_id = 1;
  auto* folder = new SyncFolder(path, nullptr, kFolderAccessReadWrite, next_id++);
  if (controller) {
    *controller = std::make_shared<FakeController>();
    folder->SetFilesController(*controller);
  }
  return folder;
}

}  // namespace

TEST_F(SyncManagerTest, TickStartsOneRescanOfTheOldestHealthyFolder) {
  FakeClock clock;
  SyncManager m;
  g_settings.folder_rescan_interval = 600;
  const int64_t now = seconds_clock();
  std::shared_ptr<FakeController> a, b, c, broken;
  {
    CoreLock lock;
    m.AddFolderToList(MakeFolder("/f/a", &a));
    m.AddFolderToList(MakeFolder("/f/b", &b));
    m.AddFolderToList(MakeFolder("/f/c", &c));
    m.AddFolderToList(MakeFolder("/f/broken", &broken));
    m.AddFolderToList(MakeFolder("/f/no-controller"));
  }
  a->last_scan = now - 650;
  b->last_scan = now - 700;
  c->last_scan = now - 10;
  broken->last_scan = now - 5000;
  broken->error = 110;
  auto tick = [&m] {
    CoreLock lock;
    m.SecondsTick();
  };

  tick();
  EXPECT_EQ(b->started, 1);
  EXPECT_EQ(a->started + c->started + broken->started, 0);

  // While a rescan or the archive scan after it runs, no other starts.
  b->scanning = true;
  tick();
  b->scanning = false;
  b->trash_scanning = true;
  tick();
  EXPECT_EQ(a->started + b->started + c->started, 1);

  b->trash_scanning = false;
  b->last_scan = now;
  tick();
  EXPECT_EQ(a->started, 1);

  g_settings.folder_rescan_interval = 0;
  a->last_scan = now;
  c->last_scan = now - 10000;
  tick();
  EXPECT_EQ(c->started, 0);
}

TEST_F(SyncManagerTest, TickTellsTheListenersAndCountsIdleSeconds) {
  FakeClock clock;
  SyncManager m;
  RecordingListener listener;
  m.AddListener(&listener, "test");
  auto tick = [&m] {
    CoreLock lock;
    m.SecondsTick();
  };

  tick();
  EXPECT_EQ(listener.ticks, 1);
  EXPECT_EQ(listener.last_tick, seconds_clock());
  EXPECT_FALSE(m.IsActive());
  EXPECT_EQ(m.GetIdleSeconds(), 0);  // the first idle tick starts the count
  clock.advance_seconds(5);
  tick();
  EXPECT_EQ(m.GetIdleSeconds(), 5);

  // Recent peer activity makes the core active and restarts the idle count.
  m.NotePeerActivity();
  tick();
  EXPECT_TRUE(m.IsActive());
  clock.advance_seconds(3);
  tick();
  EXPECT_FALSE(m.IsActive());
  clock.advance_seconds(2);
  tick();
  EXPECT_EQ(m.GetIdleSeconds(), 2);
  EXPECT_EQ(listener.ticks, 5);

  // A shutting-down core does not tick.
  m.DoShutdown();
  tick();
  EXPECT_EQ(listener.ticks, 5);
}

// Delivers the events of the sync thread to the test thread.
class ThreadListener : public SyncCoreListener {
 public:
  void OnConfigLoaded() override { loaded.Open(); }
  void OnSecondsTick(int64_t now) override {
    last = now;
    if (++ticks >= 2) second_tick.Open();
  }
  Latch loaded;
  Latch second_tick;
  std::atomic<int> ticks{0};
  std::atomic<int64_t> last{0};
};

TEST_F(SyncManagerTest, SyncThreadLoadsTheStateAndTicksEverySecond) {
  FakeClock clock;
  SyncManager m;
  ThreadListener listener;
  m.AddListener(&listener, "test");
  SyncMessageThread thread;
  // What the start-up wiring gives the process's sync thread.
  thread.SetHost(&m);
  thread.SetCompletions(DiskIO::SyncThreadCompletionCalls());
  m.Start(&thread);
  ASSERT_TRUE(listener.loaded.Wait());
  EXPECT_TRUE(Exists(state_path));

  // The thread's first tick follows the load; once a turn has run after it
  // (a message proves that), the next tick needs the clock to move a second.
  for (int i = 0; i < 2; i++) {
    Latch turn;
    thread.Post(new LatchMessage(&turn));
    ASSERT_TRUE(turn.Wait());
  }
  EXPECT_EQ(listener.ticks.load(), 1);
  clock.advance_ms(1000);
  ASSERT_TRUE(listener.second_tick.Wait());
  EXPECT_EQ(listener.last.load(), seconds_clock());
  m.StopSyncThread();
  EXPECT_TRUE(m.IsReady());
}

TEST_F(SyncManagerTest, PauseAndStopAreToldOnceAndReachTheFolders) {
  // The listener outlives the manager: its folders say goodbye as they go.
  RecordingListener listener;
  SyncManager m;
  m.AddListener(&listener, "test");
  SyncFolder* folder = MakeFolder("/f/a");
  {
    CoreLock lock;
    m.AddFolderToList(folder);
  }
  m.PauseAll();
  m.PauseAll();
  EXPECT_EQ(listener.Count("paused"), 1);
  EXPECT_TRUE(m.IsPaused());
  EXPECT_TRUE(folder->IsPaused());
  EXPECT_EQ(m.CountActiveFolders(), 0);
  m.ResumeAll();
  m.ResumeAll();
  EXPECT_EQ(listener.Count("resumed"), 1);
  EXPECT_FALSE(folder->IsPaused());

  folder->Start();
  m.StopAll();
  EXPECT_TRUE(m.IsStopped());
  EXPECT_TRUE(folder->IsStopped());
  m.StartAll();
  EXPECT_FALSE(folder->IsStopped());
}

TEST_F(SyncManagerTest, ListenersReachEveryFolderAndFollowNewOnes) {
  SyncManager m;
  std::vector<SyncFolder*> folders = {MakeFolder("/f/1"), MakeFolder("/f/2"), MakeFolder("/f/3")};
  {
    CoreLock lock;
    for (SyncFolder* f : folders) m.AddFolderToList(f);
  }
  RecordingListener listener;
  EXPECT_TRUE(m.AddListener(&listener, "test"));
  EXPECT_FALSE(m.AddListener(&listener, "test"));
  EXPECT_FALSE(m.AddListener(nullptr, "none"));
  for (SyncFolder* f : folders) EXPECT_TRUE(f->listeners().Contains(&listener));

  SyncFolder* later = MakeFolder("/f/4");
  {
    CoreLock lock;
    m.AddFolderToList(later);
  }
  EXPECT_TRUE(later->listeners().Contains(&listener));
  EXPECT_EQ(listener.Count("folder-created"), 1);

  EXPECT_TRUE(m.RemoveFolder(folders[0], true, false));
  EXPECT_EQ(listener.Count("folder-removed-all"), 1);
  EXPECT_EQ(m.GetFolders().size(), 3u);

  EXPECT_TRUE(m.RemoveListener(&listener));
  EXPECT_FALSE(m.RemoveListener(&listener));
  EXPECT_FALSE(later->listeners().Contains(&listener));
}

TEST_F(SyncManagerTest, FoldersAreOrderedByPriority) {
  SyncManager m;
  int32_t priorities[] = {1, 5, 3, 5};
  CoreLock lock;
  for (int32_t p : priorities) {
    SyncFolder* f = MakeFolder("/f/x");
    f->SetPriority(p);
    m.AddFolderToList(f);
  }
  std::vector<int32_t> order;
  for (SyncFolder* f : m.GetFolders()) order.push_back(f->GetPriority());
  EXPECT_EQ(order, (std::vector<int32_t>{5, 5, 3, 1}));
}

TEST_F(SyncManagerTest, ForeignDatagramsAreCountedNotPosted) {
  SyncManager m;
  SockAddr from;
  EXPECT_FALSE(m.HandleUdpPacket(from, "hello", 5));
  EXPECT_EQ(Stat::ForeignUdpBytes(), 5u);
  EXPECT_EQ(usage_total(UsageCounter::kDirect), 5u);
  m.StopAll();
  EXPECT_FALSE(m.HandleUdpPacket(from, "hello", 5));
  EXPECT_EQ(Stat::ForeignUdpBytes(), 5u);
}

// The codes of SetIdentity, in the order a device meets them: before the
// core is loaded, an identity that is not valid, a first valid one, the same
// one again, another one, and none.
TEST_F(SyncManagerTest, SetIdentityCodes) {
  auto first = std::make_shared<UserIdentity>("user");
  auto second = std::make_shared<UserIdentity>("other");
  BencEntity no_keys;
  no_keys.init_dict();
  no_keys.set_string("name", "nameless");
  auto invalid = std::make_shared<UserIdentity>(no_keys);
  ASSERT_TRUE(first->IsValid() && second->IsValid());

  struct IdentityListener : RecordingListener {
    void OnIdentitySet() override { identities_set++; }
    int identities_set = 0;
  } listener;
  SyncManager m;
  m.AddListener(&listener, "test");
  struct Row {
    const char* what;
    std::shared_ptr<UserIdentity> identity;
    int32_t code;
    std::shared_ptr<UserIdentity> after;
    int told;  // OnIdentitySet deliveries so far
  };
  EXPECT_EQ(m.SetIdentity(first), 207);
  m.LoadConfig();
  const Row rows[] = {
      {"not valid", invalid, 209, nullptr, 0},
      {"a valid identity", first, 0, first, 1},
      {"another valid identity", second, 0, second, 2},
      {"none", nullptr, 0, nullptr, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(m.SetIdentity(row.identity), row.code);
    EXPECT_EQ(m.GetIdentity(), row.after);
    EXPECT_EQ(listener.identities_set, row.told);
  }
  m.RemoveListener(&listener);
}

TEST_F(SyncManagerTest, ShutdownSavesTheStateAndReleasesTheFolders) {
  SyncManager m;
  m.LoadConfig();
  m.SetDeviceName("at-shutdown");
  SyncFolder* folder = MakeFolder("/f/a");
  {
    CoreLock lock;
    m.AddFolderToList(folder);
  }
  new_log_lines();
  m.DoShutdown();
  EXPECT_TRUE(m.IsShuttingDown());
  EXPECT_TRUE(m.GetFolders().empty());
  EXPECT_EQ(ReadState(state_path).get_string("device"), "at-shutdown");
  EXPECT_EQ(count_lines_with(new_log_lines(), "Shutdown. Saving config sync.dat"), 1);
  EXPECT_EQ(Stat::EventCount("syncBasic", "shutdown"), 1u);
}

namespace {

SyncManager* g_udp_manager = nullptr;
std::mutex g_udp_mutex;
std::vector<std::string> g_udp_packets;

}  // namespace

// The peer port's datagrams on loopback: one with the packet magic reaches
// the sync thread as a packet message; any other only adds its length to
// the foreign-bytes count.
TEST_F(SyncManagerTest, PeerPortDatagramsReachTheSyncThreadOrAreOnlyCounted) {
  SyncManager m;
  g_udp_manager = &m;
  g_udp_packets.clear();
  SyncMessageTargets saved_targets = sync_message_targets();
  sync_message_targets().process_packet = [](const char* data, size_t n, const SockAddr&) {
    std::lock_guard<std::mutex> g(g_udp_mutex);
    g_udp_packets.emplace_back(data, n);
  };
  UdpDispatchHooks saved_hooks = udp_get_dispatch_hooks();
  UdpDispatchHooks hooks;
  hooks.packet = [](const SockAddr& from, const uint8_t* bytes, size_t n) {
    return g_udp_manager->HandleUdpPacket(from, bytes, n);
  };
  udp_set_dispatch_hooks(hooks);
  Thread sync_thread;
  ASSERT_TRUE(SyncMessageThread::Instance()->Start(&sync_thread));

  network_init();
  UDPSocketManager* udp = udp_manager_v4();
  ASSERT_EQ(udp->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  BencEntity ping;
  ping.init_dict();
  ping.set_string("m", "ping");
  Vector<uint8_t> magic = BuildPacket(ping);
  const std::string packet(reinterpret_cast<const char*>(magic.begin()), size_t(magic.size()));
  UDPSocketManager sender;
  ASSERT_EQ(sender.bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  EXPECT_TRUE(sender.send(udp->bound_address(), nullptr, "QSYNX foreign", 13));
  EXPECT_TRUE(sender.send(udp->bound_address(), nullptr, packet.data(), packet.size()));
  bool done = nettest::run_until([&] {
    std::lock_guard<std::mutex> g(g_udp_mutex);
    return !g_udp_packets.empty() && Stat::ForeignUdpBytes() == 13;
  });
  SyncMessageThread::Instance()->Stop(&sync_thread);
  udp_set_dispatch_hooks(saved_hooks);
  sync_message_targets() = saved_targets;
  ASSERT_TRUE(done);
  EXPECT_EQ(g_udp_packets, std::vector<std::string>{packet});
}
