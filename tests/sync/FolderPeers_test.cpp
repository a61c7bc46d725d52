// A folder's peers: which side of a pair drives the exchange of state (the
// tie-break), when a found peer's task runs, what a lost or refused peer
// leaves, the estimates of what is left to move, and the expiry of peers not
// seen for days. Time is a FakeClock: tasks run only when a test asks for
// them (their first run, or a run the clock has reached).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderState.h"
#include "sync/SyncFolder.h"
#include "tests/common/log_capture.h"
#include "tests/sync/folder_support.h"

using foldertest::Id;
using foldertest::OwnId;

namespace {

const SockAddr kAddress = SockAddr::parse("127.0.0.1:9");  // nothing listens
const SockAddr kOtherAddress = SockAddr::parse("127.0.0.1:10");

class FolderPeersTest : public foldertest::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    folder = New(h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
    ASSERT_EQ(folder->GetError(), 0);
    folder->Start();
  }
  void TearDown() override {
    folder.reset();
    FolderFixture::TearDown();
  }

  void Found(const PeerID& id, int32_t transport, const SockAddr& address = kAddress) {
    CoreLock lock;
    folder->OnPeerFound(id, address, transport, true, 0x02030007, Vector<uint8_t>());
  }
  // The peer's task as "<name> <reason>" while a run is asked for, "<name>"
  // while none is, "-" without a task.
  std::string Task(const PeerID& id) {
    CoreLock lock;
    std::shared_ptr<SyncPeer> p = folder->FindPeer(id);
    if (!p || !p->task) return "-";
    if (!p->task->is_scheduled()) return p->task->name();
    return std::string(p->task->name()) + " " + p->task->reason().c_str();
  }

  FakeClock clock;
  OwnId own{Id(0x50)};
  std::unique_ptr<SyncFolder> folder;
};

}  // namespace

// Ids A < B: B drives (SyncState for A); A tells B of changes only over a
// tunnel (StateNotify), else waits. Equal ids drive. A new peer's first run
// is asked for at once, except for a StateNotify task.
TEST_F(FolderPeersTest, TieBreak) {
  struct Case {
    const char* name;
    uint8_t own, peer;
    int32_t transport;
    const char* task;
  } cases[] = {
      {"B meets A over a tunnel", 0xB0, 0xA0, kTransportTunnel, "SyncState OnPeerFound"},
      {"B meets A over TCP", 0xB0, 0xA0, kTransportTcp, "SyncState OnPeerFound"},
      {"A meets B over a tunnel", 0xA0, 0xB0, kTransportTunnel, "StateNotify"},
      {"A meets B over TCP", 0xA0, 0xB0, kTransportTcp, "-"},
      {"A meets B over a relay", 0xA0, 0xB0, kTransportRelay, "-"},
      {"equal ids over a tunnel", 0xA0, 0xA0, kTransportTunnel, "SyncState OnPeerFound"},
      {"equal ids over TCP", 0xA0, 0xA0, kTransportTcp, "SyncState OnPeerFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own.Set(Id(c.own));
    auto f = New(Dir(c.name), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
    CoreLock lock;
    f->OnPeerFound(Id(c.peer), kAddress, c.transport, true, 0x02030007, Vector<uint8_t>());
    std::shared_ptr<SyncPeer> p = f->FindPeer(Id(c.peer));
    ASSERT_NE(p, nullptr);
    std::string task = "-";
    if (p->task)
      task = p->task->is_scheduled() ? std::string(p->task->name()) + " " + p->task->reason().c_str() : p->task->name();
    EXPECT_EQ(task, c.task);
    // The task runs for nothing: the peer is gone before the lock is let go.
    f->OnPeerLost(Id(c.peer));
  }
  // The table is one rule, seen from both sides.
  EXPECT_EQ(ChoosePeerTask(Id(0xB0), Id(0xA0), kTransportTunnel), PeerTaskKind::kSyncState);
  EXPECT_EQ(ChoosePeerTask(Id(0xA0), Id(0xB0), kTransportTunnel), PeerTaskKind::kStateNotify);
  uint8_t a[20] = {}, b[20] = {};
  b[19] = 1;  // the last byte decides
  EXPECT_EQ(ChoosePeerTask(PeerID(b), PeerID(a), kTransportTcp), PeerTaskKind::kSyncState);
  EXPECT_EQ(ChoosePeerTask(PeerID(a), PeerID(b), kTransportTcp), PeerTaskKind::kNone);
}

// A peer found again at a new address or over another transport runs its
// task again; found again unchanged, it does not. A StateNotify task here:
// its runs ask discovery for a request, which the test records.
TEST_F(FolderPeersTest, AFoundPeerRunsItsTaskOnlyWhenItsWayChanged) {
  const PeerID b = Id(0x90);  // greater than ours: this side notifies
  auto requests = [] {
    int n = 0;
    for (const std::string& c : foldertest::RecordingDiscovery::Calls()) n += c == "request 90";
    return n;
  };
  auto settle = [&] {
    // A run can be asked for at most once per interval: let the clock reach
    // it, then let the sync thread turn.
    clock.advance_seconds(g_settings.state_notify_interval);
    h.Barrier();
  };
  Found(b, kTransportTunnel);
  EXPECT_EQ(Task(b), "StateNotify");
  {
    // A change of the tree asks for a run: the first one goes at once.
    CoreLock lock;
    folder->FindPeer(b)->task->Schedule("test");
  }
  h.Barrier();
  EXPECT_EQ(requests(), 1);

  struct Step {
    const char* name;
    SockAddr address;
    int32_t transport;
    bool runs;
  } steps[] = {
      {"unchanged", kAddress, kTransportTunnel, false},
      {"new address", kOtherAddress, kTransportTunnel, true},
      {"unchanged again", kOtherAddress, kTransportTunnel, false},
      {"another transport", kOtherAddress, kTransportTcp, true},
  };
  int expected = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    {
      CoreLock lock;
      folder->FindPeer(b)->last_have_exchange = 5;
    }
    Found(b, s.transport, s.address);
    EXPECT_EQ(Task(b), s.runs ? "StateNotify OnPeerFound" : "StateNotify");
    {
      CoreLock lock;
      // The have-pieces exchange starts over with a peer reached another way.
      EXPECT_EQ(folder->FindPeer(b)->last_have_exchange, s.runs ? 0 : 5);
    }
    settle();
    expected += s.runs;
    EXPECT_EQ(requests(), expected);
  }
  // The record was made once and raised one event.
  EXPECT_EQ(events.Count("found"), 1);
  CoreLock lock;
  EXPECT_EQ(folder->GetPeers().size(), 1u);
}

// A lost peer keeps its record (and index) without an address; finding it
// again restores the address. Peers sort by priority: local-network first.
TEST_F(FolderPeersTest, LostPeersStayAndLocalPeersComeFirst) {
  Found(Id(0x10), kTransportTcp, SockAddr::parse("198.51.100.7:3000"));
  Found(Id(0x20), kTransportTcp, SockAddr::parse("192.168.0.7:3000"));
  CoreLock lock;
  ASSERT_EQ(folder->GetPeers().size(), 2u);
  EXPECT_EQ(folder->GetPeers()[0]->GetId(), Id(0x20));
  EXPECT_EQ(folder->GetPeers()[1]->GetAvailabilityIndex(), 0);
  EXPECT_EQ(folder->GetPeers()[0]->GetAvailabilityIndex(), 1);
  std::shared_ptr<SyncPeer> p = folder->FindPeer(Id(0x10));
  p->have_hash[0] = 9;
  folder->OnPeerLost(Id(0x10));
  folder->OnPeerLost(Id(0x33));  // never found: nothing
  EXPECT_FALSE(p->HasAddress());
  EXPECT_EQ(p->have_hash[0], 0);
  EXPECT_EQ(folder->GetPeers().size(), 2u);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"found", "found", "lost"}));
}

// Only a revoked certificate is handled; the folder is in error 111 once
// no reachable peer without an error remains, and says so once.
TEST_F(FolderPeersTest, RevokedAccessOfEveryPeerIsTheFoldersError) {
  LogCapture log;
  Found(Id(0x10), kTransportTcp);
  Found(Id(0x20), kTransportTcp);
  CoreLock lock;
  folder->OnPeerConnError(Id(0x10), 1);
  EXPECT_EQ(folder->FindPeer(Id(0x10))->sync_error_code, 0);
  folder->OnPeerConnError(Id(0x10), 2);
  EXPECT_EQ(folder->FindPeer(Id(0x10))->sync_error_code, 2);
  EXPECT_EQ(folder->GetError(), 0);
  folder->OnPeerConnError(Id(0x20), 2);
  folder->OnPeerConnError(Id(0x20), 2);
  EXPECT_EQ(folder->GetError(), kFolderErrorAccessRevoked);
  EXPECT_EQ(events.Count("permission"), 1);
  EXPECT_EQ(log.Count("access certificate was revoked by the owner"), 3);
  EXPECT_EQ(log.Count("OnPeerConnError: access to folder was revoked"), 2);
}

// A peer last seen more than seven days ago goes; one seen exactly seven
// days ago stays. Its merge, started when it was found, goes with it.
TEST_F(FolderPeersTest, PeersNotSeenForAWeekExpire) {
  Found(Id(0x10), kTransportTcp);
  clock.advance_seconds(3600);
  Found(Id(0x20), kTransportTcp);
  h.Barrier();
  SyncTcpReq* first = nullptr;
  {
    CoreLock lock;
    // Both tasks ran at once and their requests wait for their connections.
    first = folder->FindPeer(Id(0x10))->GetStateRequest();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(folder->GetMergeGate().ActiveCount(), 2u);
  }
  struct Step {
    int64_t advance;
    std::vector<uint8_t> left;
  } steps[] = {
      {7 * 86400 - 3600, {0x10, 0x20}},  // the first one: exactly seven days
      {1, {0x20}},
      {3599, {0x20}},
      {1, {}},
  };
  for (const Step& s : steps) {
    clock.advance_seconds(s.advance);
    CoreLock lock;
    folder->ExpirePeers();
    std::vector<uint8_t> left;
    for (const auto& p : folder->GetPeers()) left.push_back(p->GetId().data()[0]);
    EXPECT_EQ(left, s.left);
    EXPECT_EQ(folder->GetMergeGate().ActiveCount(), s.left.size());
  }
}

// What is left to send a peer: all of a file it has nothing of, nothing once
// it has every piece. The end of syncing with a peer is recorded once. A have
// count a transfer reports makes the next exchange fetch the peer's whole list.
TEST_F(FolderPeersTest, EstimatesFollowWhatThePeerHas) {
  foldertest::HistoryLog history;
  const std::string content(100000, 'x');
  WriteText(h.Path("a.bin"), content);
  h.Flush();
  std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
  SyncFileEntry* entry = nullptr;
  // The scanner waits for quiet seconds on the clock before it looks.
  for (int i = 0; i < 600 && !entry; i++) {
    {
      CoreLock lock;
      SyncFileEntry* e = fc->FindEntry("a.bin");
      if (e && e->IsDownloaded()) entry = e;
    }
    if (entry) break;
    clock.advance_seconds(1);
    h.Barrier();
  }
  ASSERT_NE(entry, nullptr);
  Found(Id(0x10), kTransportTcp);
  Found(Id(0x20), kTransportTcp);
  CoreLock lock;
  folder->OnPeerLost(Id(0x20));  // not counted while unreachable
  std::shared_ptr<SyncPeer> p = folder->FindPeer(Id(0x10));

  folder->UpdatePeersStat();
  EXPECT_EQ(p->up_estimate, static_cast<int64_t>(content.size()));
  EXPECT_EQ(p->down_estimate, 0);
  EXPECT_TRUE(p->syncing);
  EXPECT_EQ(folder->GetStatistics().bytes_to_upload, content.size());
  EXPECT_EQ(folder->GetStatistics().bytes_to_download, 0u);

  // A have count learnt from a transfer, not from the peer's list: the hash
  // of the list last read no longer describes the table, so the next
  // exchange asks for the whole list. A report that changes nothing keeps it.
  const uint8_t list_hash[20] = {7, 7, 7};
  memcpy(p->have_hash, list_hash, 20);
  folder->UpdatePeerFileInfo(*p, *entry, static_cast<int32_t>(entry->GetPieceCount()), nullptr, 0);
  EXPECT_EQ(std::vector<uint8_t>(p->have_hash, p->have_hash + 20), std::vector<uint8_t>(20, 0));
  memcpy(p->have_hash, list_hash, 20);
  folder->UpdatePeerFileInfo(*p, *entry, static_cast<int32_t>(entry->GetPieceCount()), nullptr, 0);
  EXPECT_EQ(p->have_hash[0], 7);
  folder->UpdatePeersStat();
  folder->UpdatePeersStat();
  EXPECT_EQ(p->up_estimate, 0);
  EXPECT_FALSE(p->syncing);
  EXPECT_EQ(p->last_sync_completed, seconds_clock());
  EXPECT_EQ(folder->GetStatistics().bytes_to_upload, 0u);
  EXPECT_EQ(history.records, std::vector<std::string>{"finished"});
}
