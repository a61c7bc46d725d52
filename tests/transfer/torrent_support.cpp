// The transfer-object fixture (see torrent_support.h).
#include "tests/transfer/torrent_support.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/SyncSecret.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "tests/runtime/sync_thread_support.h"
#include "transfer/BlockCache.h"
#include "transfer/TorrentSession.h"

void TorrentTest::SetUp() {
  ASSERT_TRUE(dir_.ok());
  ASSERT_EQ(mkdir((dir_ / ".sync").c_str(), 0755), 0);
  // The network lock must be initialised before any `NetworkLock` taken in `Make`, `Start`,
  // `RunUntil` or `TearDown`.
  network_lock_init();
  ASSERT_TRUE(StartTransferHarness(&key_, &controller_, &disk_));
  process_sync_thread::Own(nullptr, SyncThreadCompletions());
  // Baseline, so `TearDown` counts only the internal check failures of this test.
  asserts_before_ = assert_failed_count();
}

void TorrentTest::TearDown() {
  // A finish message holds its transfer: it goes first.
  controller_->Take();
  for (TorrentFile* t : made_) {
    bool listed;
    {
      NetworkLock lock;
      // A transfer the test already removed is no longer listed and is skipped; the check needs
      // the network lock.
      listed = TorrentSession::Instance()->Contains(t);
    }
    if (listed) {
      EXPECT_TRUE(RemoveAndWait(t));
    }
  }
  // The barrier runs the deferred deletions posted by the removals before the sync thread is
  // released and the disk thread stops.
  SyncBarrier();
  process_sync_thread::Release();
  DiskIO::Stop(&disk_);
  peers_.clear();
  // No internal check failed on the way.
  EXPECT_EQ(assert_failed_count(), asserts_before_);
}

FakeEntry TorrentTest::MakeEntry(const std::string& content, uint64_t piece_length, const std::string& rel) {
  metadata_ = BuildMetadata(reinterpret_cast<const uint8_t*>(content.data()), content.size(), piece_length, key_.get());
  // The piece count rounds up: 5 bytes in pieces of 2 give (5 + 1) / 2 = 3 pieces.
  return EntryWithMetadata(dir_.path(), rel, content.size(), (content.size() + piece_length - 1) / piece_length,
                           metadata_);
}

TorrentFile* TorrentTest::Make(const FakeEntry& entry, bool with_metadata) {
  auto* t = new TorrentFile;
  t->Init(entry.Clone(), controller_);
  made_.push_back(t);
  // The lock stays held through `AddTorrentFile` and the metadata load, as the network thread
  // would hold it.
  NetworkLock lock;
  TorrentSession::Instance()->AddTorrentFile(t);
  if (with_metadata) {
    EXPECT_TRUE(t->LoadStoredMetadata(metadata_.buffer.begin(), static_cast<size_t>(metadata_.buffer.size())));
  } else {
    EXPECT_TRUE(t->InitWithoutMetadata());
  }
  return t;
}

void TorrentTest::Start(TorrentFile* t) {
  NetworkLock lock;
  t->Start();
}

bool TorrentTest::RunUntil(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      NetworkLock lock;
      // Completions run and `done` is tested within the same locked round, so `done` sees their
      // effects.
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
}

bool TorrentTest::Download(TorrentFile* t, const std::vector<ScriptedPeer*>& peers) {
  return RunUntil([&] {
    for (ScriptedPeer* p : peers) p->Serve();
    // `Find` leaves the finish message queued, so `TearDown`'s `Take` still destroys it.
    return controller_->Find("SyncTorrentFinishThreadMessage") != nullptr || t->error_code() != 0;
  });
}

void TorrentTest::SyncBarrier() {
  // The latch is posted twice, so messages posted by those that ran before the first latch must
  // also run before this returns.
  for (int i = 0; i < 2; i++) {
    Latch latch;
    SyncMessageThread::PostMessage(new LatchMessage(&latch));
    ASSERT_TRUE(latch.Wait());
  }
}

bool TorrentTest::RemoveAndWait(TorrentFile* t) {
  {
    NetworkLock lock;
    // `Remove` only starts the removal; the transfer leaves the session later, which is why
    // `RunUntil` polls `Contains` and the barrier then waits for the deferred deletion.
    t->Remove();
  }
  bool gone = RunUntil([&] { return !TorrentSession::Instance()->Contains(t); });
  SyncBarrier();
  return gone;
}

std::string TorrentTest::Bytes(uint64_t size, uint32_t seed) { return PatternBytes(size, seed); }

std::string TorrentTest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file gives an empty string, since nothing is copied from a stream that failed to
  // open.
  ss << in.rdbuf();
  return ss.str();
}
