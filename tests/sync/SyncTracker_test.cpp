// The tracker client in one process against the test tracker on loopback:
// no tracker configured means no request and no warning 11; folders share
// one TCP and one zRT connection per tracker, each asking for its own share;
// until zRT is connected every request goes over both, and the first answer
// over zRT ends the TCP connection; requests repeat after 300 seconds, at
// once for a new tracker; when both connections fail the folders ask again
// at their next second; warning 11 follows the connections. Time is a fake
// clock moved by the test; thread messages run on the test's thread.
#include "sync/SyncTracker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/ActiveWarnings.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "net/ZRTTransport.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "sync/SyncDiscovery.h"
#include "sync/TrackerTcpConn.h"
#include "sync/TrackerThreadMessages.h"
#include "tests/net/net_support.h"
#include "tests/sync/folder_support.h"
#include "tests/sync/tracker_support.h"
#include "tests/tools/test_tracker_server.h"

namespace {

// What the sync manager gives the warnings about trackers.
class TrackerWarnings : public ActiveWarningsSource {
 public:
  bool TrackerClientEnabled() override { return SyncTracker::Announced(); }
  bool AnyTrackerConnected() override { return TrackerTcpConn::AnyConnected(); }
  bool HasFolders() override { return true; }
  bool AllFolderConfigListsAvailable() override { return true; }
  bool NetworkReachable() override { return true; }
};

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    udp_make_managers();
    uint8_t own[20] = {0x21, 7};
    foundation_settings::set_peer_id(own);
    saved_zrt_ = transport_calls(kTransportZrt);
    TransportCalls calls = zrt_transport_calls();
    calls.accept_carried = &TestTracker::AcceptZrt;
    transport_register(kTransportZrt, calls);
    {
      NetworkLock lock;
      // One port for the process's tests (a bind adds a socket).
      if (udp_manager_v4()->bound_address().port == 0) {
        ASSERT_EQ(udp_manager_v4()->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
      }
      udp_port_ = udp_manager_v4()->bound_address().port;
    }
    set_tracker_message_poster(&trackertest::Capture);
    settings_.use_lan_broadcast = false;
    warnings_.SetSource(&source_);
  }
  void TearDown() override {
    folders_.clear();
    {
      CoreLock lock;
      SyncTracker::Clear();
    }
    tracker_.Stop();
    Run([] { return false; }, 20);
    Deliver();
    set_tracker_message_poster(nullptr);
    transport_register(kTransportZrt, saved_zrt_);
  }

  // The tracker on the UDP port's number, taking zRT there, or on another
  // port with nothing for zRT behind it.
  bool StartTracker(bool zrt) {
    SockAddr at = SockAddr::from_ip4(0x7F000001, zrt ? udp_port_ : 0);
    if (!tracker_.Start(at, zrt)) return false;
    address_ = tracker_.address();
    return !zrt || address_.port == udp_port_;
  }
  SyncDiscovery& AddFolder() {
    auto key = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
    folders_.push_back(std::make_unique<SyncDiscovery>(key, nullptr, std::weak_ptr<SyncTcpReqCallback>(), &settings_));
    folders_.back()->set_config(std::make_unique<trackertest::FixedTracker>(&address_));
    // As a discovery does at its start.
    CoreLock lock;
    folders_.back()->AnnounceToTracker(false);
    return *folders_.back();
  }
  // Turns the network loop (and the fake time with it) until `done`, for
  // at most `turns` turns of 10 ms.
  bool Run(const std::function<bool()>& done, int turns = 600) {
    NetworkLoopClock loop;
    network_loop_clock_start(&loop);
    for (int i = 0; i < turns; i++) {
      {
        NetworkLock lock;
        if (done()) return true;
      }
      clock_.advance_ms(10);
      network_loop_turn(&loop, 10);
    }
    NetworkLock lock;
    return done();
  }
  // Runs the messages the connections posted, as the sync thread would.
  size_t Deliver() { return trackertest::DeliverCaptured(); }
  // One second of the core: every discovery's tick (announces included),
  // then a turn of the network.
  void Second() {
    clock_.advance_seconds(1);
    {
      CoreLock lock;
      SyncDiscovery::TickAll();
    }
    Run([] { return false; }, 1);
  }
  // Requests the tracker has seen over each transport.
  std::pair<size_t, size_t> Seen() const {
    size_t tcp = 0, zrt = 0;
    for (const auto& r : tracker_.requests()) (r.zrt ? zrt : tcp)++;
    return {tcp, zrt};
  }
  bool Connected(bool zrt) {
    TrackerTcpConn* c = TrackerTcpConn::Find(address_, zrt);
    return c && c->connected();
  }

  FakeClock clock_;
  TestTracker tracker_;
  SockAddr address_ = SockAddr::any();
  uint16_t udp_port_ = 0;
  TransportCalls saved_zrt_;
  DiscoverySettings settings_;
  std::vector<std::unique_ptr<SyncDiscovery>> folders_;
  TrackerWarnings source_;
  ActiveWarnings warnings_;
};

TEST_F(Tracker, NoTrackerNoRequestThenWarningElevenFollowsTheConnections) {
  ASSERT_TRUE(StartTracker(false));
  const SockAddr listening = address_;
  address_ = SockAddr::any();
  AddFolder();
  for (int i = 0; i < 3; i++) Second();
  Run([] { return false; }, 10);
  EXPECT_TRUE(tracker_.requests().empty());
  EXPECT_EQ(SyncTracker::RegistrationCount(), 0u);
  EXPECT_FALSE(SyncTracker::Announced());
  EXPECT_FALSE(warnings_.Has(SE_NO_TRACKER_CONNECTION));

  // A tracker is chosen: raised until a connection is up, then cleared.
  address_ = listening;
  clock_.advance_seconds(1);
  {
    CoreLock lock;
    SyncDiscovery::TickAll();
  }
  EXPECT_TRUE(SyncTracker::Announced());
  EXPECT_TRUE(warnings_.Has(SE_NO_TRACKER_CONNECTION));
  ASSERT_TRUE(Run([&] { return Connected(false); }));
  EXPECT_FALSE(warnings_.Has(SE_NO_TRACKER_CONNECTION));
  tracker_.DropConnections();
  ASSERT_TRUE(Run([&] { return !TrackerTcpConn::Find(address_, false); }));
  EXPECT_TRUE(warnings_.Has(SE_NO_TRACKER_CONNECTION));
}

TEST_F(Tracker, TwoFoldersShareOneConnectionPerTransportAndZrtTakesOver) {
  if (!StartTracker(true)) GTEST_SKIP() << "the UDP port's number is taken for TCP";
  tracker_.SetAnswering(false);
  SyncDiscovery& a = AddFolder();
  SyncDiscovery& b = AddFolder();
  // Each folder asks once over each transport, on one shared connection per
  // transport.
  ASSERT_TRUE(Run([&] { return tracker_.requests().size() == 4; })) << Seen().first << " " << Seen().second;
  EXPECT_EQ(Seen(), std::make_pair(size_t{2}, size_t{2}));
  EXPECT_EQ(tracker_.connection_count(), 2u);
  std::set<std::string> shares;
  for (const auto& r : tracker_.requests()) shares.insert(r.share);
  EXPECT_EQ(shares, (std::set<std::string>{
                        std::string(reinterpret_cast<const char*>(a.share_id().begin()), a.share_id().size()),
                        std::string(reinterpret_cast<const char*>(b.share_id().begin()), b.share_id().size())}));

  // Nothing more before 300 seconds have passed (the loop's turns move
  // the clock a little too).
  for (int i = 0; i < 295; i++) Second();
  EXPECT_EQ(tracker_.requests().size(), 4u);

  // Then each asks again, over zRT alone now that it is connected; the
  // first answer over zRT ends the TCP connection.
  ASSERT_TRUE(Connected(true));
  tracker_.SetAnswering(true);
  for (int i = 0; i < 10 && tracker_.requests().size() < 6; i++) Second();
  ASSERT_TRUE(Run([&] { return tracker_.requests().size() == 6; }));
  EXPECT_EQ(Seen(), std::make_pair(size_t{2}, size_t{4}));
  ASSERT_TRUE(Run([&] {
    Deliver();
    return !TrackerTcpConn::Find(address_, false) && tracker_.connection_count() == 1;
  }));
  EXPECT_TRUE(Connected(true));
}

TEST_F(Tracker, WhenBothConnectionsFailTheFoldersAskAgainAtTheirNextSecond) {
  ASSERT_TRUE(StartTracker(false));
  AddFolder();
  AddFolder();
  // zRT finds nobody at the tracker's port; TCP answers.
  ASSERT_TRUE(Run([&] {
    Deliver();
    return tracker_.requests().size() == 2 && !TrackerTcpConn::Find(address_, true);
  }));
  EXPECT_EQ(SyncTracker::RegistrationCount(), 2u);
  Second();
  Run([] { return false; }, 5);
  EXPECT_EQ(tracker_.requests().size(), 2u);

  tracker_.DropConnections();
  ASSERT_TRUE(Run([&] {
    Deliver();
    return SyncTracker::RegistrationCount() == 0;
  }));
  Second();
  ASSERT_TRUE(Run([&] { return tracker_.requests().size() == 4; }));
}

TEST_F(Tracker, AnAnswerGivesTheTrackersClockAndThePortItSaw) {
  foldertest::TestHost host;
  ASSERT_TRUE(StartTracker(false));
  struct Row {
    int64_t time;
    std::string ea;
    std::vector<int64_t> clock_reports;
    std::vector<uint16_t> ports;
  };
  const Row rows[] = {
      {1700000000, std::string("\xC6\x33\x64\x07\x0F\xA0", 6), {1700000000}, {4000}},
      // No clock; an "ea" of another length is no address.
      {0, std::string("\xC6\x33\x64\x07\x0F", 5), {}, {}},
  };
  for (const Row& row : rows) {
    host.clock_reports.clear();
    host.seen_ports.clear();
    tracker_.SetAnswerMaker([&](const TestTracker::Request& r) {
      BencEntity answer;
      answer.init_dict();
      answer.set_string("share", r.share.data(), static_cast<int64_t>(r.share.size()));
      answer.set_int64("time", row.time);
      answer.set_string("ea", row.ea.data(), static_cast<int64_t>(row.ea.size()));
      answer.set_list("peers");
      size_t n = 0;
      char* bytes = answer.serialize(&n);
      std::string out(bytes, n);
      free(bytes);
      return out;
    });
    folders_.clear();
    const size_t asked = tracker_.requests().size();
    AddFolder();
    ASSERT_TRUE(Run([&] { return tracker_.requests().size() > asked; }));
    Run(
        [&] {
          Deliver();
          return !host.clock_reports.empty() && !host.seen_ports.empty();
        },
        100);
    EXPECT_EQ(host.clock_reports, row.clock_reports);
    EXPECT_EQ(host.seen_ports, row.ports);
  }
}

}  // namespace
