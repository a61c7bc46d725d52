// A files controller at work for a test: the storage folder and the synced
// folder in a temporary directory, the disk I/O thread and the process's sync
// thread running (its seconds tick drives the scanner and the controllers),
// the scanner made with a watcher whose batches the test hands over itself
// (Flush), and a folder that records what the controller tells it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/FilesControllerListener.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderScanner.h"
#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/SockAddr.h"
#include "foundation/SyncSerializer.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/files/entry_support.h"
#include "tests/runtime/sync_barrier.h"
#include "tests/runtime/sync_thread_support.h"
#include "transfer/diskio.h"

namespace controller_test {

// Records the controller's calls as texts: "added a.txt", "changed a.txt",
// "removed a.txt", "renamed b <- a", "locked d/f 1", "error 103",
// "invalidated 2", "root-missing", "failed a.txt: TEXT"; entries by
// logical path, but "problem d/f: TEXT" and "recovered d/f" by the path on
// disk, which the folder's list of file problems is keyed by.
class RecordingFolder : public FilesControllerListener {
 public:
  void OnRootFolderMissing() override { Add("root-missing"); }
  void OnLocalEntryAdded(SyncFileEntry* e) override { Add("added " + Path(e)); }
  void OnLocalEntryChanged(SyncFileEntry* e) override { Add("changed " + Path(e)); }
  void OnLocalEntryRemoved(SyncFileEntry* e) override { Add("removed " + Path(e)); }
  void OnLocalEntryNoticed(SyncFileEntry*) override {}
  void OnLocalEntryRenamed(SyncFileEntry* e, const char* old_path) override {
    Add("renamed " + Path(e) + " <- " + old_path);
  }
  void OnHavePiecesChanged(SyncFileEntry*) override {}
  void OnFileWantsDownload(SyncFileEntry*) override {}
  void OnFileReceived(SyncFileEntry*) override {}
  void OnDownloadFailed(SyncFileEntry* e, const char* text) override { Add("failed " + Path(e) + ": " + text); }
  void OnEntryFailed(SyncFileEntry* e, const char* text) override { Add("problem " + DiskPath(e) + ": " + text); }
  void OnEntryRecovered(SyncFileEntry* e) override { Add("recovered " + DiskPath(e)); }
  void OnOldVersionArchived(SyncFileEntry*, const char*) override {}
  void OnConflictNameSet(SyncFileEntry* e) override { Add("conflict " + Path(e)); }
  void OnRemoteEntryAdded(SyncFileEntry*) override {}
  void OnRemoteEntryChanged(SyncFileEntry*) override {}
  void OnRemoteEntryRemoved(SyncFileEntry*) override {}
  void OnRemoteEntrySeen(SyncFileEntry*) override {}
  void OnBusyBegin() override {}
  void OnBusyEnd() override {}
  void OnFullScanFinished() override {}
  void OnTransferStateChanged(SyncFileEntry*, uint8_t) override {}
  void OnEntryLocked(SyncFileEntry* e, bool locked) override { Add("locked " + Path(e) + (locked ? " 1" : " 0")); }
  void OnInvalidatedCountChanged(int32_t count) override { Add("invalidated " + std::to_string(count)); }
  void OnFolderError(int32_t code) override { Add("error " + std::to_string(code)); }
  void ConnectFilesToPeer(SyncPeer*) override {}
  void OnSelectiveModeChanged(bool, bool) override {}

  // Waits (real time, bounded) until every one of the calls was made.
  bool WaitFor(const std::vector<std::string>& wanted, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const std::string& w : wanted)
        if (Count(w) == 0) return false;
      return true;
    });
  }
  int CountOf(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  static std::string Path(SyncFileEntry* e) { return e ? std::string(e->GetLogicalPath().c_str()) : "-"; }
  static std::string DiskPath(SyncFileEntry* e) { return e ? std::string(e->GetRelativePath().c_str()) : "-"; }
  int Count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls_)
      if (c == call) n++;
    return n;
  }
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class Harness : public SyncThreadHost {
 public:
  Harness() {
    EXPECT_TRUE(dir.ok());
    storage = dir / "storage";
    root = dir / "folder";
    mkdir(storage.c_str(), 0700);
    mkdir(root.c_str(), 0755);
    saved_storage = GetStoragePath();
    SetStoragePath(storage.c_str());
    g_settings.enable_file_system_notifications = true;
    g_settings.folder_rescan_interval = 0;
    key = entry_test::v2_key();
    journal = std::make_shared<FolderJournal>();
    journal->Open(1, 0x0001);
  }
  ~Harness() override {
    for (auto& c : controllers) c->Shutdown();
    Stop();
    controllers.clear();
    SyncFolderScanner::DeleteInstance();
    journal.reset();
    SetStoragePath(saved_storage.c_str());
  }

  // The disk I/O thread, the process's sync thread with this host, and the
  // scanner (its watcher's batches handed over by Flush).
  void Start() {
    SyncFolderScanner::CreateInstance(qstring(storage.c_str()), false);
    ASSERT_TRUE(DiskIO::Start(&disk_thread));
    started = true;
    process_sync_thread::Own(this, DiskIO::SyncThreadCompletionCalls());
  }
  void Stop() {
    if (!started) return;
    started = false;
    process_sync_thread::Release();
    DiskIO::Stop(&disk_thread);
  }

  // The network thread refreshes the seconds clock in the process; here the
  // sync thread does, at least twice a second.
  void BeginTurn() override { seconds_clock_refresh(); }
  void SecondsTick() override {
    SyncFolderScanner::Tick();
    for (auto& c : controllers) c->Tick();
  }

  // A controller of the type for a new folder at the root.
  std::shared_ptr<SyncFilesController> MakeNew(int32_t type = SyncFilesController::kPlainController) {
    auto c = SyncFilesController::Create(type);
    CoreLock lock;
    c->Init(root.c_str(), key, false, false, &folder, journal);
    controllers.push_back(c);
    return c;
  }
  // The controller's keys of the folder's saved state, read back.
  BencEntity SavedSettings(SyncFilesController* c) {
    SyncSerializer out;
    out.WriteRaw("d");
    {
      CoreLock lock;
      c->SaveSettings(out);
    }
    out.WriteRaw("e");
    BencEntity dict;
    dict.parse(out.data(), out.data() + out.length());
    return dict;
  }
  // Shuts the controller down and forgets it (its last save happens when
  // the last reference goes).
  void Drop(std::shared_ptr<SyncFilesController>& c) {
    c->Shutdown();
    Barrier();
    for (auto it = controllers.begin(); it != controllers.end(); ++it)
      if (*it == c) {
        controllers.erase(it);
        break;
      }
    c.reset();
  }
  // A controller for the stored folder.
  std::shared_ptr<SyncFilesController> Reload(const BencEntity& settings) {
    auto c = SyncFilesController::Create(settings.get_int("fc_type", 0));
    CoreLock lock;
    EXPECT_TRUE(c->ReadDatabase(root.c_str(), key, settings, false, &folder, journal));
    controllers.push_back(c);
    return c;
  }

  // Hands the watcher's queue over once every change made before this call
  // is in it (a marker link inside ".sync", one record, proves the stream
  // has read that far).
  void Flush() {
    SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance();
    std::string marker = root + "/.sync/flush-" + std::to_string(flushes++);
    ASSERT_EQ(symlink("x", marker.c_str()), 0);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!scanner->GetWatcher().IsQueued(marker.c_str())) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the watcher never saw " << marker;
      std::this_thread::yield();
    }
    scanner->GetWatcher().ProcessQueue();
  }
  // Flush, then a batch without records, as the watcher's next quiet second
  // (a move away whose other half never came is told then).
  void Settle() {
    Flush();
    SyncFolderScanner::ExistingInstance()->GetWatcher().ProcessQueue();
  }
  // Returns once everything the sync thread had been handed has run.
  void Barrier() { EXPECT_TRUE(sync_thread_barrier()); }

  // Returns once the controller has no job left (real time, bounded).
  void Idle(SyncFilesController* c) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      Barrier();
      {
        CoreLock lock;
        if (!c->GetCurrentJob() && c->QueuedJobs(0) + c->QueuedJobs(1) + c->QueuedJobs(2) == 0) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the controller never went idle";
      std::this_thread::yield();
    }
  }

  // Hands the controller entries as a peer sends them, and returns once
  // their jobs have run.
  void FromPeer(SyncFilesController* c, const std::vector<entry_test::PlainEntry>& entries) {
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    for (const entry_test::PlainEntry& p : entries) {
      BencEntity dict = p.Dict();
      in.push_back(std::make_unique<SyncFileEntry>(*key, qstring(root.c_str()), dict, false));
    }
    {
      CoreLock lock;
      c->OnFilesFromRemote(in, 0, SockAddr());
    }
    Idle(c);
  }

  std::string Path(const std::string& rel) const { return root + "/" + rel; }

  TempDir dir;
  std::string storage, root;
  qstring saved_storage;
  std::shared_ptr<FolderKey> key;
  std::shared_ptr<FolderJournal> journal;
  RecordingFolder folder;
  std::vector<std::shared_ptr<SyncFilesController>> controllers;
  Thread disk_thread{DiskIO::Stop};
  bool started = false;
  int flushes = 0;
};

// Waits (real time, bounded) until the condition holds under the core lock,
// letting the sync thread run everything it was handed in between.
template <typename F>
bool eventually(Harness& h, F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    h.Barrier();
    {
      CoreLock lock;
      if (condition()) return true;
    }
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
}

// What a kill leaves of a controller's database: its files as they are now.
// Taken with the core lock held (no write is under way then), put back once
// the controller is dropped.
using DatabaseFiles = std::map<std::string, std::string>;
inline DatabaseFiles database_as_of_now(SyncFilesController* c) {
  const std::string db_path = c->GetDatabasePath().c_str();
  DatabaseFiles left;
  for (const std::string& file : {db_path, db_path + "-wal"}) left[file] = read_file(file, "<none>");
  return left;
}

inline void put_back(const DatabaseFiles& left) {
  for (const auto& [file, bytes] : left) {
    unlink(file.c_str());
    if (bytes != "<none>") write_file(file, bytes);
  }
}

// Holds the disk I/O thread in its Execute until released; completed on the
// sync thread.
class DiskGate : public DiskIO::Job {
 public:
  explicit DiskGate(std::shared_future<void> release) : release_(std::move(release)) {
    owner = static_cast<uint32_t>(SyncMessageThread::Instance()->completion_key());
  }
  void Execute() override {
    entered.set_value();
    release_.wait();
  }
  void Complete() override {}
  std::promise<void> entered;

 private:
  std::shared_future<void> release_;
};

}  // namespace controller_test
