// The folder's download scheduling against a fake folder: which files start
// with which peer within the session and per-peer limits, the want queue's
// bound and how far a run looks for it, a full session holding the queue
// (transfers that only wait for their post-download work counted only
// beyond the limit of them),
// content restored from the archive instead of fetched, failed downloads
// blocked per peer until the block expires, a failing file tried again after
// a wait that doubles with each failure (and starts afresh when it is
// received, its version changes or a folder above it changes), the stop and
// resume after a full disk with free space read at most once a minute, and a
// paused folder that starts nothing. Time moves with a FakeClock.
#include "sync/DownloadScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "sync/SyncPeer.h"
#include "tests/common/log_capture.h"

namespace {

PeerID peer_id(uint8_t tag) {
  uint8_t bytes[PeerID::kSize] = {};
  bytes[0] = tag;
  bytes[19] = tag;
  return PeerID(bytes);
}

std::shared_ptr<SyncPeer> reachable_peer(uint8_t tag) {
  auto peer = std::make_shared<SyncPeer>(peer_id(tag), tag);
  bool ok = false;
  SockAddr a = SockAddr::parse(("10.0.0." + std::to_string(tag) + ":3000").c_str(), &ok);
  EXPECT_TRUE(ok);
  peer->SetAddress(a, kTransportTcp, true, 0, {});
  return peer;
}

class FakeTransfer : public DownloadTransfer {
 public:
  int32_t State() const override { return state; }
  int Error() const override { return error; }
  bool HoldsEverything() const override { return complete; }
  bool HasConnections() const override { return !connected.empty(); }
  uint64_t PieceCount() const override { return pieces; }
  bool PendingDelete() const override { return false; }
  uint64_t BytesToWrite() const override { return to_write; }
  bool RefreshAndCheckIdle() override { return idle; }
  bool ConnectTo(SyncPeer& peer) override {
    connected.insert(peer.GetId().GetShortId());
    return true;
  }

  int32_t state = kDownload;
  int error = 0;
  bool complete = false;
  uint64_t pieces = 100;
  uint64_t to_write = 0;
  bool idle = false;
  std::set<uint16_t> connected;
};

struct FakeFile {
  std::unique_ptr<SyncFileEntry> entry = std::make_unique<SyncFileEntry>();
  uint32_t number = 0;
  std::string path;
  uint64_t size = 1000;
  bool in_archive = false;
  bool error = false;
  bool exists = true;
  bool complete = false;
  uint64_t version = 1;
};

// A folder of files that every peer can give, and the transfers made for
// them.
class FakeFolder : public DownloadSchedulerHost {
 public:
  void AddFiles(size_t n, uint64_t size) {
    for (size_t i = 0; i < n; i++) {
      auto f = std::make_unique<FakeFile>();
      f->number = static_cast<uint32_t>(files.size() + 1);
      f->path = "f" + std::to_string(f->number);
      f->size = size;
      files.push_back(std::move(f));
    }
  }
  FakeFile& File(size_t i) { return *files[i]; }
  DownloadItem Item(size_t i) const {
    DownloadItem item;
    item.entry = files[i]->entry.get();
    item.number = files[i]->number;
    return item;
  }
  FakeFile* Find(const DownloadItem& item) const {
    for (const auto& f : files)
      if (f->entry.get() == item.entry) return f.get();
    return nullptr;
  }
  // Transfers connected to the peer.
  size_t ConnectedTo(const SyncPeer& peer) const {
    size_t n = 0;
    for (const auto& [number, t] : transfers) n += t->connected.count(peer.GetId().GetShortId());
    return n;
  }
  bool Scheduled(const std::string& what) const {
    for (const std::string& s : schedules)
      if (s == what) return true;
    return false;
  }

  uint16_t LogId() const override { return 0x1234; }
  bool FilesBusy() const override { return busy; }
  bool CanDownload() const override { return can_download; }
  SessionTransfers CountSessionTransfers() const override {
    return SessionTransfers{other_transfers + transfers.size(), other_finishing};
  }
  bool IsMaster() const override { return master; }
  bool IsServiceFolder() const override { return false; }
  // The place is the index of the next file to look at.
  bool ForEachWanted(WantedPlace& place, const std::function<bool(const DownloadItem&)>& take) override {
    const size_t n = files.size();
    const size_t start = place.stamp < n ? static_cast<size_t>(place.stamp) : 0;
    for (size_t k = 0; k < n; k++) {
      const size_t i = (start + k) % n;
      place.stamp = i + 1;
      if (!files[i]->exists || files[i]->complete) continue;
      offered++;
      if (!take(Item(i))) return false;
    }
    return true;
  }
  bool Exists(const DownloadItem& item) const override {
    FakeFile* f = Find(item);
    return f && f->exists;
  }
  const char* PathOf(const DownloadItem& item) const override { return Find(item)->path.c_str(); }
  uint64_t SizeOf(const DownloadItem& item) const override { return Find(item)->size; }
  bool HasDownloadError(const DownloadItem& item) const override { return Find(item)->error; }
  void SetDownloadError(const DownloadItem& item) override { Find(item)->error = true; }
  void ClearDownloadError(const DownloadItem& item) override { Find(item)->error = false; }
  void ClearDownloadErrors() override {
    for (auto& f : files) f->error = false;
  }
  uint64_t VersionOf(const DownloadItem& item) const override { return Find(item)->version; }
  bool ScannerPending() const override { return false; }
  bool SamePathInTransfer(const DownloadItem&) const override { return false; }
  bool InArchive(const DownloadItem& item) const override { return Find(item)->in_archive; }
  DownloadTransfer* FindTransfer(const DownloadItem& item) override {
    auto it = transfers.find(item.number);
    return it == transfers.end() ? nullptr : it->second.get();
  }
  DownloadTransfer* MakeTransfer(const DownloadItem& item) override {
    made.push_back(item.number);
    auto& t = transfers[item.number];
    t = std::make_unique<FakeTransfer>();
    return t.get();
  }
  std::vector<std::pair<DownloadItem, DownloadTransfer*>> FolderTransfers() override {
    std::vector<std::pair<DownloadItem, DownloadTransfer*>> out;
    for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
      for (size_t i = 0; i < files.size(); i++)
        if (files[i]->number == it->first) out.emplace_back(Item(i), it->second.get());
    }
    return out;
  }
  void UnloadTransfer(DownloadTransfer* transfer) override {
    for (auto it = transfers.begin(); it != transfers.end(); ++it)
      if (it->second.get() == transfer) {
        transfers.erase(it);
        return;
      }
  }
  void Listen(DownloadTransfer*) override {}
  bool PeerCanGive(const SyncPeer&, const DownloadItem& item) const override { return !Find(item)->complete; }
  bool StillWanted(const SyncPeer& peer, const DownloadItem& item) const override {
    FakeFile* f = Find(item);
    return f && f->exists && !f->complete && !f->error && PeerCanGive(peer, item);
  }
  uint64_t BytesExpected(const SyncPeer&, uint32_t number) const override {
    for (const auto& f : files)
      if (f->number == number) return f->size;
    return 0;
  }
  bool UpdateHavePieces(const DownloadItem&, DownloadTransfer*) override { return false; }
  void OnEntryStateChanged(const DownloadItem&) override {}
  void ReportTransferError(const DownloadItem& item, DownloadTransfer*) override {
    reported.push_back(Find(item)->path);
  }
  void ReportDownloadError(const DownloadItem& item, const char* text) override {
    reported.push_back(Find(item)->path + ": " + text);
  }
  void Schedule(const char* task, const char* reason) override {
    schedules.push_back(std::string(task) + ": " + reason);
  }
  void ScheduleNow(const char* task, const char* reason) override {
    schedules.push_back(std::string("now ") + task + ": " + reason);
  }
  uint64_t FreeBytes() const override { return free_bytes; }
  int32_t GetFolderError() const override { return folder_error; }
  void SetFolderError(int32_t code) override { folder_error = code; }
  void RaiseDiskFull() override { disk_full_raised++; }
  void RaiseFileTooLarge(const DownloadItem&) override { too_large_raised++; }
  int64_t ResetFileErrorInterval() const override { return 60; }

  std::vector<std::unique_ptr<FakeFile>> files;
  std::map<uint32_t, std::unique_ptr<FakeTransfer>> transfers;
  std::vector<uint32_t> made;
  std::vector<std::string> schedules, reported;
  size_t other_transfers = 0;
  size_t other_finishing = 0;  // of the other transfers, those in post-download work
  size_t offered = 0;          // wanted files the looks went past
  bool busy = false, can_download = true, master = false;
  uint64_t free_bytes = 0;
  int32_t folder_error = 0;
  int disk_full_raised = 0, too_large_raised = 0;
};

TEST(DownloadScheduler, ChoosesWhatStartsWithWhichPeer) {
  struct Row {
    const char* name;
    size_t files;
    uint64_t size;
    size_t other_transfers;  // of other folders in the session
    bool master, paused, busy;
    size_t unconnected;  // transfers of the folder already loaded without a peer
    size_t in_archive;   // first files whose content the archive holds
    // Expected: transfers made, files started with the peer, its queue
    // (started + left) and the scheduled task.
    size_t made, started, queued;
    const char* scheduled;
  };
  // Files of 1000 bytes let a peer take 15 at once; of 20 MB, one.
  const std::vector<Row> rows = {
      {"small files, within the limits", 10, 1000, 0, false, false, false, 0, 0, 10, 10, 10, nullptr},
      {"the peer's limit of files at once", 40, 1000, 0, false, false, false, 0, 0, 15, 15, 40, nullptr},
      {"large files: one at a time", 5, 20000000, 0, false, false, false, 0, 0, 1, 1, 5, nullptr},
      {"the want queue stops after 101", 150, 1000, 0, false, false, false, 0, 0, 15, 15, 101, nullptr},
      {"session full: nothing new starts", 10, 1000, 100, false, false, false, 0, 0, 0, 0, 0, nullptr},
      {"session full: unconnected transfers are offered", 10, 1000, 97, false, false, false, 3, 0, 0, 3, 3, nullptr},
      {"session at 100: the master folder goes on", 10, 1000, 100, true, false, false, 0, 0, 10, 10, 10, nullptr},
      {"archive content is restored, not fetched", 6, 1000, 0, false, false, false, 0, 4, 6, 2, 2, nullptr},
      {"a paused folder starts nothing", 10, 1000, 0, false, true, false, 0, 0, 0, 0, 0,
       "ConnectMorePeers: ConnectMorePeers - sync is paused or fc error"},
      {"a busy files controller: later", 10, 1000, 0, false, false, true, 0, 0, 0, 0, 0,
       "ConnectMorePeers: ConnectMorePeers - FC busy"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeFolder folder;
    folder.AddFiles(r.files, r.size);
    folder.other_transfers = r.other_transfers;
    folder.master = r.master;
    folder.can_download = !r.paused;
    folder.busy = r.busy;
    for (size_t i = 0; i < r.unconnected; i++) folder.MakeTransfer(folder.Item(i));
    folder.made.clear();
    for (size_t i = 0; i < r.in_archive; i++) folder.File(i).in_archive = true;
    auto peer = reachable_peer(7);
    std::vector<std::shared_ptr<SyncPeer>> peers = {peer, std::make_shared<SyncPeer>(peer_id(9), 9)};
    DownloadScheduler downloads(folder);
    LogCapture log;
    downloads.ConnectMorePeers(peers);

    EXPECT_EQ(folder.made.size(), r.made) << "transfers made";
    EXPECT_EQ(folder.ConnectedTo(*peer), r.started);
    EXPECT_EQ(static_cast<size_t>(peer->TransferCount()), r.started);
    const auto* queue = downloads.WantQueue(peer->GetId());
    EXPECT_EQ((queue ? queue->size() : 0) + r.started, r.queued);
    // Content from the archive is never asked of a peer.
    for (size_t i = 0; i < r.in_archive; i++) EXPECT_FALSE(peer->HasTransfer(folder.File(i).number));
    if (r.scheduled) {
      EXPECT_TRUE(folder.Scheduled(r.scheduled));
    }
    EXPECT_EQ(log.Count("Not loading torrents - sync is paused or fc error"), r.paused ? 1 : 0);
    EXPECT_EQ(log.Count("Max number of torrents reached (100)"),
              r.other_transfers + r.unconnected >= 100 && !r.master ? 1 : 0);
    // The peer without an address gets no queue.
    EXPECT_EQ(downloads.WantQueue(peers[1]->GetId()), nullptr);
  }
}

// One reachable peer and a folder of small files; time stands still, so a
// slot of no time keeps the peer at 15 files at once.
class DownloadSchedulerWithOnePeer : public ::testing::Test {
 protected:
  // The folder gets `files` files and a first run starts 15 of them.
  void Start(size_t files) {
    folder.AddFiles(files, 1000);
    downloads.ConnectMorePeers(peers);
    ASSERT_EQ(peer->TransferCount(), 15);
  }

  FakeClock clock;
  FakeFolder folder;
  std::shared_ptr<SyncPeer> peer = reachable_peer(7);
  std::vector<std::shared_ptr<SyncPeer>> peers = {peer};
  DownloadScheduler downloads{folder};
};

// A finished file frees its peer for the next one of the queue; once the
// queue holds fewer files than the peer takes at once its next files are
// looked for at once, not at the task's next second, unless the last look
// went round the whole folder (it would find nothing new; news of new files
// runs the task).
TEST_F(DownloadSchedulerWithOnePeer, AFreedPeerTakesTheNextFileOrAsksForMoreAtOnce) {
  Start(17);
  auto finish = [&](size_t i) {
    folder.schedules.clear();
    folder.File(i).complete = true;
    downloads.OnPeerDisconnected(folder.Item(i), peer.get(), false, "done");
  };
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("file " + std::to_string(i));
    finish(i);
    // Two files were left in the queue for the first two to go.
    EXPECT_EQ(peer->TransferCount(), i < 2 ? 15 : 14);
    EXPECT_EQ(folder.schedules,
              i < 2 ? std::vector<std::string>{} : std::vector<std::string>{"ConnectMorePeers: OnPeerDisconnected"});
  }

  // New files: the look goes on after the last file it saw, and a queue
  // that runs low before the look came round is topped up at once, before
  // it runs dry.
  folder.AddFiles(200, 1000);
  downloads.ConnectMorePeers(peers);
  ASSERT_EQ(peer->TransferCount(), 15);
  EXPECT_TRUE(peer->HasTransfer(folder.File(17).number));
  for (size_t i = 3; i < folder.files.size(); i++) {
    if (!peer->HasTransfer(folder.File(i).number)) continue;
    finish(i);
    if (!folder.schedules.empty()) break;
  }
  EXPECT_EQ(folder.schedules, std::vector<std::string>{"now ConnectMorePeers: OnPeerDisconnected"});
  EXPECT_EQ(downloads.WantQueue(peer->GetId())->size(), 14u);
  EXPECT_EQ(peer->TransferCount(), 15);
}

// A run tops the queue up from where the peer's last look stopped, so it
// looks at about as many files as it hands out; a file behind that place is
// found once the look comes round past the end.
TEST_F(DownloadSchedulerWithOnePeer, ARunLooksOnlyAsFarAsTheQueueNeeds) {
  Start(10000);
  EXPECT_EQ(folder.offered, 101u);
  auto finish_started = [&] {
    for (size_t i = 0; i < folder.files.size(); i++)
      if (peer->HasTransfer(folder.File(i).number)) {
        folder.File(i).complete = true;
        peer->RemoveTransfer(folder.File(i).number);
      }
  };
  auto queued = [&](size_t i) {
    const auto* queue = downloads.WantQueue(peer->GetId());
    return queue && std::count(queue->begin(), queue->end(), folder.Item(i)) == 1;
  };

  finish_started();
  folder.offered = 0;
  downloads.ConnectMorePeers(peers);
  // The 86 files still queued stay; 15 new ones join them.
  EXPECT_EQ(folder.offered, 15u);
  EXPECT_EQ(downloads.WantQueue(peer->GetId())->size(), 86u);
  EXPECT_TRUE(peer->HasTransfer(folder.File(15).number));
  EXPECT_TRUE(queued(115));
  EXPECT_FALSE(queued(116));

  // A file the look has passed is wanted again (a new version), and every
  // file after the look's place is complete: the look comes round to it.
  folder.File(5).complete = false;
  for (size_t i = 116; i < folder.files.size(); i++) folder.File(i).complete = true;
  finish_started();
  downloads.ConnectMorePeers(peers);
  EXPECT_TRUE(queued(5));
  EXPECT_EQ(peer->TransferCount(), 15);
}

// While the session is full no file without a transfer starts: the files
// stay queued (the look does not pass them by), a freed peer asks for a run
// at once, and the files start once a run finds room.
TEST_F(DownloadSchedulerWithOnePeer, AFullSessionHoldsTheQueueUntilARunFindsRoom) {
  Start(40);

  folder.other_transfers = 100;
  downloads.ConnectMorePeers(peers);
  EXPECT_TRUE(downloads.SessionFull());
  folder.schedules.clear();
  folder.File(0).complete = true;
  downloads.OnPeerDisconnected(folder.Item(0), peer.get(), false, "done");
  EXPECT_EQ(peer->TransferCount(), 14);
  EXPECT_EQ(folder.made.size(), 15u);
  EXPECT_EQ(folder.schedules, std::vector<std::string>{"now ConnectMorePeers: OnPeerDisconnected"});
  EXPECT_EQ(downloads.WantQueue(peer->GetId())->size(), 25u);

  folder.other_transfers = 0;
  downloads.ConnectMorePeers(peers);
  EXPECT_FALSE(downloads.SessionFull());
  EXPECT_EQ(peer->TransferCount(), 15);
  EXPECT_TRUE(peer->HasTransfer(folder.File(15).number));
}

// Transfers that hold their content and only wait for their post-download
// work count against the session only beyond the limit of them.
TEST(DownloadScheduler, TransfersWaitingForTheirPostDownloadWorkLeaveRoomForNewFiles) {
  struct Row {
    size_t other, finishing;
    bool full;
  } rows[] = {
      {100, 0, true},     // all still transferring
      {100, 40, false},   // 60 transferring
      {160, 60, true},    // 100 transferring
      {250, 150, true},   // 100 of the finishing ones still count
      {199, 100, false},  // bounded at twice the limit
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.other) + " in the session, " + std::to_string(r.finishing) + " finishing");
    FakeFolder folder;
    folder.AddFiles(10, 1000);
    folder.other_transfers = r.other;
    folder.other_finishing = r.finishing;
    auto peer = reachable_peer(7);
    DownloadScheduler downloads(folder);
    downloads.ConnectMorePeers({peer});
    EXPECT_EQ(downloads.SessionFull(), r.full);
    EXPECT_EQ(peer->TransferCount(), r.full ? 0 : 10);
  }
}

// A file that keeps failing with one peer is blocked with that peer only,
// and offered to it again once the failures have expired.
TEST(DownloadScheduler, AFailedFileIsBlockedWithOnePeerUntilTheBlockExpires) {
  FakeClock clock;
  FakeFolder folder;
  folder.AddFiles(1, 1000);
  auto a = reachable_peer(1), b = reachable_peer(2);
  std::vector<std::shared_ptr<SyncPeer>> peers = {a, b};
  DownloadScheduler downloads(folder);
  LogCapture log;
  const DownloadItem item = folder.Item(0);
  auto offered_to = [&](const std::shared_ptr<SyncPeer>& p) {
    const auto* queue = downloads.WantQueue(p->GetId());
    return p->HasTransfer(item.number) || (queue && !queue->empty());
  };

  for (int failure = 1; failure <= 3; failure++) {
    SCOPED_TRACE("failure " + std::to_string(failure));
    a->ClearTransfers();
    b->ClearTransfers();
    downloads.ConnectMorePeers(peers);
    EXPECT_TRUE(offered_to(a));
    EXPECT_TRUE(offered_to(b));
    b->RemoveTransfer(item.number);
    downloads.OnPeerDisconnected(item, a.get(), true, "hash failed");
    EXPECT_TRUE(folder.Scheduled("ExpireFailedDownloads: Download failed"));
    clock.advance_ms(10000);
  }
  EXPECT_TRUE(a->IsDownloadBlocked(item.entry));
  EXPECT_FALSE(b->IsDownloadBlocked(item.entry));
  a->ClearTransfers();
  b->ClearTransfers();
  downloads.ConnectMorePeers(peers);
  EXPECT_FALSE(offered_to(a));
  EXPECT_TRUE(offered_to(b));
  EXPECT_EQ(log.Count("in failed downloads"), 1);

  // The last failure is 30 s old: the records stay and the task runs again.
  clock.advance_ms(20000);
  EXPECT_FALSE(downloads.ExpireFailedDownloads(peers));
  clock.advance_ms(30000);
  folder.schedules.clear();
  EXPECT_TRUE(downloads.ExpireFailedDownloads(peers));
  EXPECT_TRUE(folder.Scheduled("ConnectMorePeers: ExpireFailedDownloads - re-try failed downloads"));
  a->ClearTransfers();
  b->ClearTransfers();
  downloads.ConnectMorePeers(peers);
  EXPECT_TRUE(offered_to(a));

  // A transfer that fails for good keeps its file out of every queue, with
  // every peer, until its wait is over (the folder-wide reset leaves it
  // alone), and is reported once.
  folder.transfers.at(item.number)->error = 5;
  folder.transfers.at(item.number)->connected.clear();
  downloads.UnloadInactiveTorrents(peers);
  downloads.UnloadInactiveTorrents(peers);
  EXPECT_EQ(folder.reported.size(), 1u);
  a->ClearTransfers();
  b->ClearTransfers();
  folder.schedules.clear();
  downloads.ConnectMorePeers(peers);
  EXPECT_FALSE(offered_to(a));
  EXPECT_FALSE(offered_to(b));
  EXPECT_FALSE(folder.Scheduled("ResetFileError: ConnectMorePeers"));
  downloads.ResetFileError();
  downloads.ConnectMorePeers(peers);
  EXPECT_FALSE(offered_to(a));
  clock.advance_seconds(DownloadScheduler::kFirstRetrySeconds);
  folder.transfers.at(item.number)->error = 0;
  downloads.UnloadInactiveTorrents(peers);
  downloads.ConnectMorePeers(peers);
  EXPECT_TRUE(offered_to(a));
}

// A folder with one file and one peer whose downloads of the file fail: each
// failure is reported and the file waits before it is tried again.
class FailingDownload : public ::testing::Test {
 protected:
  FailingDownload() {
    folder.AddFiles(1, 1000);
    folder.File(0).path = "d/f1";
  }
  // The file is started with the peer, and its transfer fails and is
  // unloaded (once a second the folder looks at its transfers).
  void Fail() {
    downloads.ConnectMorePeers(peers);
    ASSERT_EQ(folder.transfers.size(), 1u) << "the file did not start";
    FakeTransfer& t = *folder.transfers.begin()->second;
    t.error = EACCES;
    t.idle = true;
    t.connected.clear();
    peer->ClearTransfers();
    downloads.UnloadInactiveTorrents(peers);
    ASSERT_TRUE(folder.transfers.empty());
  }
  // Seconds until a failed file is tried again, looked at every second, with
  // the folder-wide reset and a run of the task in between (at most 1000).
  int64_t WaitUntilTried() {
    for (int64_t waited = 0; waited <= 1000; waited++) {
      downloads.UnloadInactiveTorrents(peers);
      if (!folder.File(0).error) return waited;
      downloads.ResetFileError();
      downloads.ConnectMorePeers(peers);
      EXPECT_TRUE(folder.transfers.empty()) << "started while waiting";
      clock.advance_seconds(1);
    }
    return -1;
  }

  FakeClock clock;
  FakeFolder folder;
  std::shared_ptr<SyncPeer> peer = reachable_peer(3);
  std::vector<std::shared_ptr<SyncPeer>> peers = {peer};
  DownloadScheduler downloads{folder};
};

TEST_F(FailingDownload, EachFailureDoublesTheWaitUpToTheLongest) {
  std::vector<int64_t> waits;
  for (int failure = 0; failure < 9; failure++) {
    Fail();
    waits.push_back(WaitUntilTried());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(folder.reported.size(), 9u);
}

// What starts the wait afresh: the file received after it was tried again
// (a later failure is a first one), a new version of it or a change of a
// folder above it while it waits (tried at once); a change beside it does
// nothing.
TEST_F(FailingDownload, TheWaitStartsAfreshWhenTheFileOrItsFolderChanges) {
  struct Row {
    const char* name;
    std::function<void()> event;
    bool while_waiting;  // else once the file was tried again
    int64_t next_wait;
  };
  const Row rows[] = {
      {"received", [&] { downloads.ForgetFailures(folder.Item(0)); }, false, 5},
      {"new version", [&] { folder.File(0).version++; }, true, 5},
      {"its folder changed", [&] { downloads.ForgetFailuresBelow("d"); }, true, 5},
      {"a folder beside it changed", [&] { downloads.ForgetFailuresBelow("d/f"); }, false, 40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Three failures: the third one waits 20 s, the next would wait 40 s.
    for (int i = 0; i < 3; i++) {
      Fail();
      if (i < 2) {
        ASSERT_GT(WaitUntilTried(), 0);
      }
    }
    if (r.while_waiting) {
      r.event();
      downloads.UnloadInactiveTorrents(peers);
      EXPECT_FALSE(folder.File(0).error) << "not tried at once";
    } else {
      if (std::string(r.name) != "received") r.event();
      EXPECT_EQ(WaitUntilTried(), 20);
      r.event();
    }
    Fail();
    EXPECT_EQ(WaitUntilTried(), r.next_wait);
    // The next row begins afresh.
    downloads.ForgetFailures(folder.Item(0));
  }
}

// A download whose file could not be put in place after its transfer ended
// is reported with its cause, once, and waits like a failed transfer.
TEST_F(FailingDownload, AFileThatCouldNotBePutInPlaceWaitsToo) {
  downloads.OnDownloadFailed(folder.Item(0), "ApplyNewFileVersionJob: Permission denied");
  downloads.OnDownloadFailed(folder.Item(0), "ApplyNewFileVersionJob: Permission denied");
  EXPECT_EQ(folder.reported, std::vector<std::string>{"d/f1: ApplyNewFileVersionJob: Permission denied"});
  EXPECT_EQ(WaitUntilTried(), 5);
  downloads.OnDownloadFailed(folder.Item(0), "ApplyNewFileVersionJob: Permission denied");
  EXPECT_EQ(WaitUntilTried(), 10);
}

// After a full disk the folder stops, and resumes only when the volume has
// more free bytes than the stopped file still needed, read at most once a
// minute.
TEST(DownloadScheduler, AFullDiskStopsTheFolderUntilMoreThanTheNeededBytesAreFree) {
  FakeClock clock;
  FakeFolder folder;
  folder.AddFiles(3, 1000);
  auto peer = reachable_peer(1);
  std::vector<std::shared_ptr<SyncPeer>> peers = {peer};
  DownloadScheduler downloads(folder);
  downloads.ConnectMorePeers(peers);
  ASSERT_EQ(peer->TransferCount(), 3);
  FakeTransfer& full = *folder.transfers.at(folder.File(1).number);
  full.error = DownloadTransfer::kDiskFull;
  full.to_write = 5000;
  downloads.UnloadInactiveTorrents(peers);
  EXPECT_TRUE(downloads.IsDiskFull());
  EXPECT_EQ(downloads.DiskFullNeeded(), 5000u);
  EXPECT_EQ(folder.folder_error, DownloadScheduler::kDiskFullError);
  EXPECT_EQ(folder.disk_full_raised, 1);
  EXPECT_EQ(peer->TransferCount(), 0);
  // A second report of the same state changes nothing.
  downloads.UnloadInactiveTorrents(peers);
  EXPECT_EQ(folder.disk_full_raised, 1);

  struct Step {
    int64_t after_ms;
    uint64_t free;
    bool resumed;
  };
  const std::vector<Step> steps = {
      {0, 5000, false},      // exactly the needed bytes: not enough (read now)
      {30000, 5001, false},  // enough, but read less than a minute ago
      {30000, 5001, false},  // 60 s since the reading: still not more
      {1000, 5001, true},    // 61 s: read again, resumed
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE("step " + std::to_string(i));
    clock.advance_ms(steps[i].after_ms);
    folder.free_bytes = steps[i].free;
    folder.schedules.clear();
    downloads.CheckDiskSpace();
    EXPECT_EQ(downloads.IsDiskFull(), !steps[i].resumed);
    EXPECT_EQ(folder.folder_error, steps[i].resumed ? 0 : DownloadScheduler::kDiskFullError);
    EXPECT_EQ(folder.Scheduled("ConnectMorePeers: CheckDiskSpace"), steps[i].resumed);
  }

  // The stopped file's entry going away also ends the stop.
  full.error = DownloadTransfer::kDiskFull;
  downloads.UnloadInactiveTorrents(peers);
  ASSERT_TRUE(downloads.IsDiskFull());
  folder.File(1).exists = false;
  folder.free_bytes = 0;
  downloads.CheckDiskSpace();
  EXPECT_FALSE(downloads.IsDiskFull());

  // A file too large for the volume is recorded once, until its entry goes.
  FakeTransfer& large = *folder.transfers.at(folder.File(2).number);
  large.error = DownloadTransfer::kTooLarge;
  downloads.UnloadInactiveTorrents(peers);
  EXPECT_TRUE(downloads.HasTooLargeEntry());
  EXPECT_EQ(downloads.TooLargeSize(), 1000u);
  EXPECT_EQ(folder.too_large_raised, 1);
  downloads.ForgetTooLargeEntry();
  EXPECT_TRUE(downloads.HasTooLargeEntry());
  folder.File(2).exists = false;
  downloads.ForgetTooLargeEntry();
  EXPECT_FALSE(downloads.HasTooLargeEntry());
}

// A served file's transfer leaves as soon as its last connection has gone,
// when the next second's look would unload it too: it holds the whole file,
// has no error, no connection and is idle. Any other stays for that look.
TEST(DownloadScheduler, AnIdleTransferHoldingTheWholeFileIsUnloadedWhenItsLastConnectionEnds) {
  struct Row {
    const char* name;
    bool complete, connected, idle;
    int error;
    bool unloaded;
  };
  const Row rows[] = {
      {"idle seed", true, false, true, 0, true},
      {"still downloading", false, false, true, 0, false},
      {"another connection", true, true, true, 0, false},
      {"not idle yet", true, false, false, 0, false},
      {"failed", true, false, true, DownloadTransfer::kDiskFull, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeFolder folder;
    folder.AddFiles(1, 1000);
    DownloadScheduler downloads(folder);
    FakeTransfer* t = static_cast<FakeTransfer*>(folder.MakeTransfer(folder.Item(0)));
    t->complete = r.complete;
    t->idle = r.idle;
    t->error = r.error;
    if (r.connected) t->connected.insert(1);
    downloads.UnloadIfIdleSeed(folder.Item(0));
    EXPECT_EQ(folder.transfers.empty(), r.unloaded);
  }
  // A file without a transfer: nothing to do.
  FakeFolder folder;
  folder.AddFiles(1, 1000);
  DownloadScheduler downloads(folder);
  downloads.UnloadIfIdleSeed(folder.Item(0));
  EXPECT_TRUE(folder.transfers.empty());
}

}  // namespace
