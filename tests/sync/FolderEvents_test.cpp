// What a folder makes of its files controller's calls and its transfers: the
// core-listener events of local changes seen on disk and of changes from
// peers (a table each), the runs of the peers' tasks a change asks for, the
// upload and download speeds over ten seconds, and the order of the work of
// one seconds tick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "tests/files/entry_support.h"
#include "tests/sync/folder_support.h"

using foldertest::Id;
using foldertest::OwnId;

namespace {

class FolderEventsTest : public foldertest::FolderFixture {
 protected:
  std::unique_ptr<SyncFolder> Started() {
    auto f = New(h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
    EXPECT_EQ(f->GetError(), 0);
    f->Start();
    return f;
  }
  // Moves the clock until the folder's files controller has the entry (the
  // scanner waits for quiet seconds before it looks). Each second also waits
  // for the controller's jobs on the disk thread, so the clock moves only as
  // far as the scanner needs however slowly a loaded machine runs them, and a
  // file set 700 s ahead is still more than 600 s ahead when it is checked.
  bool Indexed(SyncFolder& f, const char* path) {
    for (int i = 0; i < 60; i++) {
      {
        CoreLock lock;
        if (f.GetFilesController()->FindEntry(path)) return true;
      }
      clock.advance_seconds(1);
      h.Idle(f.GetFilesController().get());
    }
    return false;
  }

  FakeClock clock;
  OwnId own{Id(0x50)};
};

}  // namespace

// Local changes found on disk: every one tells that the tree changed, only a
// file tells of a file; a modification time more than 600 seconds ahead is
// reported, one 500 seconds ahead is not. The first change asks the peer's
// task for a run at once (here a notice to the peer).
TEST_F(FolderEventsTest, LocalChanges) {
  auto f = Started();
  {
    CoreLock lock;
    f->OnPeerFound(Id(0x90), SockAddr::parse("127.0.0.1:9"), kTransportTunnel, true, 0x02030007, Vector<uint8_t>());
  }
  foldertest::RecordingDiscovery::Calls().clear();
  struct Case {
    const char* name;
    const char* path;
    bool folder;
    int64_t mtime_ahead;
    std::vector<std::string> events;
  } cases[] = {
      {"a folder", "d", true, 0, {"tree"}},
      {"a file", "f", false, 0, {"tree", "file+ f"}},
      {"a file 700 s ahead", "g", false, 700, {"tree", "file+ g", "mtime g"}},
      {"a file 500 s ahead", "k", false, 500, {"tree", "file+ k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.Take();
    std::string path = h.Path(c.path);
    if (c.folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      WriteText(path, "content");
      if (c.mtime_ahead) {
        struct timeval times[2] = {{seconds_clock(), 0}, {seconds_clock() + c.mtime_ahead, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
      }
    }
    h.Flush();
    const int64_t written = seconds_clock();
    ASSERT_TRUE(Indexed(*f, c.path));
    h.Idle(f->GetFilesController().get());
    // The times ahead still lie on their sides of the 600 s limit.
    EXPECT_LT(seconds_clock() - written, 30);
    std::vector<std::string> seen = events.Take();
    // A file may be reported twice (created, then its content); the kinds
    // of event are what counts.
    std::vector<std::string> kinds;
    for (const std::string& e : seen)
      if (std::find(kinds.begin(), kinds.end(), e) == kinds.end()) kinds.push_back(e);
    EXPECT_EQ(kinds, c.events);
    // The peer heard of the first change at once.
    if (&c == &cases[0]) {
      EXPECT_EQ(foldertest::RecordingDiscovery::Calls(), std::vector<std::string>{"request 90"});
    }
  }
}

// Changed entries that have settled (the files controller has nothing left
// to do with them) reach the peers at the next seconds tick, however long
// the interval of their tasks; a tick with nothing new tells nothing.
TEST_F(FolderEventsTest, SettledChangesReachThePeersAtTheNextTick) {
  g_settings.state_notify_interval = 600;
  auto f = Started();
  {
    CoreLock lock;
    f->OnPeerFound(Id(0x90), SockAddr::parse("127.0.0.1:9"), kTransportTunnel, true, 0x02030007, Vector<uint8_t>());
  }
  auto& calls = foldertest::RecordingDiscovery::Calls();
  auto ticks = [&](int n) {
    for (int i = 0; i < n; i++) {
      {
        CoreLock lock;
        f->SecondsTick();
      }
      clock.advance_seconds(1);
      h.Idle(f->GetFilesController().get());
    }
  };
  // The first change runs the task at once (it never ran); the next ones
  // come within its interval.
  for (const char* name : {"first", "a", "b"}) {
    SCOPED_TRACE(name);
    // Quiet first: what came before has been told.
    ticks(3);
    calls.clear();
    WriteText(h.Path(name), "content");
    h.Flush();
    ASSERT_TRUE(Indexed(*f, name));
    h.Idle(f->GetFilesController().get());
    if (std::string(name) == "first") continue;
    ticks(2);
    EXPECT_EQ(calls, std::vector<std::string>{"request 90"});
  }
  calls.clear();
  ticks(3);
  EXPECT_TRUE(calls.empty());
}

// A full scan's entries reach the peers as soon as the scan has ended and
// the controller has dealt with them, without waiting for a seconds tick.
TEST_F(FolderEventsTest, AFullScansEntriesReachThePeersWhenItEnds) {
  g_settings.state_notify_interval = 600;
  auto f = Started();
  {
    CoreLock lock;
    f->OnPeerFound(Id(0x90), SockAddr::parse("127.0.0.1:9"), kTransportTunnel, true, 0x02030007, Vector<uint8_t>());
  }
  auto& calls = foldertest::RecordingDiscovery::Calls();
  // The first change runs the task at once (it never ran): the next one
  // comes within its interval.
  WriteText(h.Path("first"), "content");
  h.Flush();
  ASSERT_TRUE(Indexed(*f, "first"));
  h.Idle(f->GetFilesController().get());
  ASSERT_EQ(calls, std::vector<std::string>{"request 90"});
  calls.clear();
  clock.advance_ms(500);
  WriteText(h.Path("scanned"), "content");
  {
    CoreLock lock;
    f->GetFilesController()->StartPeriodicScan();
  }
  h.Idle(f->GetFilesController().get());
  // A task asked to run now runs after the messages of its turn: the second
  // barrier's turn comes after it.
  h.Barrier();
  h.Barrier();
  {
    CoreLock lock;
    EXPECT_NE(f->GetFilesController()->FindEntry("scanned"), nullptr);
  }
  EXPECT_EQ(calls, std::vector<std::string>{"request 90"});
}

// Changes from peers: every one tells that the tree changed; files also as
// remote-file events with their owner; the history keeps changed files, and
// removals newer than the folder on this device.
TEST_F(FolderEventsTest, ChangesFromPeers) {
  foldertest::HistoryLog history;
  auto f = Started();
  std::shared_ptr<FolderKey> key = f->GetKey();
  auto entry = [&](const char* name, int type, int64_t time) {
    entry_test::PlainEntry e;
    e.path = {name};
    e.type = type;
    e.time = time;
    return entry_test::read_entry(*key, e.Dict());
  };
  const int64_t added = f->GetDateAdded();
  using Handler = void (SyncFolder::*)(SyncFileEntry*);
  struct Case {
    const char* name;
    Handler handler;
    int type;
    int64_t time;
    std::vector<std::string> events;
    std::vector<std::string> history;
  } cases[] = {
      {"a file added", &SyncFolder::OnRemoteEntryAdded, SyncFileEntry::kFile, added + 5, {"tree", "remote+ x"}, {}},
      {"a folder added", &SyncFolder::OnRemoteEntryAdded, SyncFileEntry::kFolder, added + 5, {"tree"}, {}},
      {"a file changed",
       &SyncFolder::OnRemoteEntryChanged,
       SyncFileEntry::kFile,
       added + 5,
       {"tree", "remote~ x"},
       {"remote x"}},
      {"a file removed",
       &SyncFolder::OnRemoteEntryRemoved,
       SyncFileEntry::kFile,
       added + 5,
       {"tree", "remote- x"},
       {"removed x"}},
      {"a file removed before the folder came",
       &SyncFolder::OnRemoteEntryRemoved,
       SyncFileEntry::kFile,
       added - 5,
       {"tree", "remote- x"},
       {}},
      {"an entry seen", &SyncFolder::OnRemoteEntrySeen, SyncFileEntry::kFile, added + 5, {"tree"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.Take();
    history.records.clear();
    std::unique_ptr<SyncFileEntry> e = entry("x", c.type, c.time);
    CoreLock lock;
    (f.get()->*c.handler)(e.get());
    EXPECT_EQ(events.Take(), c.events);
    EXPECT_EQ(history.records, c.history);
  }
}

// Speeds are the means of the last ten seconds and fall to 0 after ten idle
// seconds; the times left follow from them.
TEST_F(FolderEventsTest, SpeedsAreTenSecondMeans) {
  auto f = Started();
  struct Second {
    uint32_t sent, received;
    uint64_t up, down;
  } seconds[] = {
      {1000, 3000, 1000, 3000}, {3000, 0, 2000, 1500}, {2000, 0, 2000, 1000},  // a burst
      {0, 0, 1500, 750},        {0, 0, 1200, 600},     {0, 0, 1000, 500},     {0, 0, 857, 428},
      {0, 0, 750, 375},         {0, 0, 666, 333},      {0, 0, 600, 300},  // ten seconds in the window
      {0, 0, 500, 0},           {0, 0, 200, 0},        {0, 0, 0, 0},      // the burst leaves it
  };
  int n = 0;
  for (const Second& s : seconds) {
    SCOPED_TRACE(n++);
    // Transfers report from the network thread.
    f->OnBytesSent(s.sent / 2);
    f->OnBytesSent(s.sent - s.sent / 2);
    f->OnBytesReceived(s.received);
    clock.advance_seconds(1);
    CoreLock lock;
    f->SecondsTick();
    EXPECT_EQ(f->GetStatistics().upload_speed, s.up);
    EXPECT_EQ(f->GetStatistics().download_speed, s.down);
  }
}

namespace {

// Records each step of the seconds tick as it is taken.
class RecordingTick : public SyncFolder {
 public:
  std::vector<std::string> steps;

 protected:
  void TickKnownHosts() override { Step("known hosts"); }
  void TickStateSync() override { Step("state sync"); }
  void UnloadInactiveTorrents() override { Step("unload torrents"); }
  void TickFilesController() override { Step("files controller"); }
  void ExpireInvites() override { Step("expire invites"); }
  void TickExpirePeers() override { Step("expire peers"); }
  void TickStatistics() override { Step("statistics"); }
  void TickSlaveInvite() override { Step("slave invite"); }
  void TickMasterInvites() override { Step("master invites"); }
  void CheckDiskSpace() override { Step("disk space"); }
  void ForgetTooLargeEntry() override { Step("too large"); }
  void TickFolderPath() override { Step("folder path"); }

 private:
  void Step(const char* name) { steps.push_back(name); }
};

}  // namespace

// One tick takes its steps in this order; a stopped folder skips the
// per-peer schedule and the unloading of transfers.
TEST_F(FolderEventsTest, SecondsTickOrder) {
  RecordingTick f;
  Init(f, h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
  ASSERT_EQ(f.GetError(), 0);
  f.Start();
  const std::vector<std::string> all = {"known hosts",    "state sync",   "unload torrents", "files controller",
                                        "expire invites", "expire peers", "statistics",      "slave invite",
                                        "master invites", "disk space",   "too large",       "folder path"};
  CoreLock lock;
  f.SecondsTick();
  EXPECT_EQ(f.steps, all);
  f.steps.clear();
  f.Stop();
  f.SecondsTick();
  std::vector<std::string> stopped = all;
  stopped.erase(stopped.begin() + 1, stopped.begin() + 3);
  EXPECT_EQ(f.steps, stopped);
}
