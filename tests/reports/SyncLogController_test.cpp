// The sync history: its sentences for the user's folders and none for a
// service folder, the bound on kept events with ids that keep growing, and
// "history.dat" through the guarded writer (round trip past the bound, ids
// taken from the file, events recorded before loading, a damaged file).
#include "reports/SyncLogController.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "sync/SyncFolder.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/reports/history_events.h"

namespace {

// A folder for the history tests. Every instance shares one key, and `service` both sets the
// service flag and picks 2 rather than 1 as the last constructor argument.
class Folder : public SyncFolder {
 public:
  Folder(const char* path, bool service) : SyncFolder(path, key(), 0, service ? 2 : 1) { is_service_folder_ = service; }
  // The key is made once, from a fresh secret, on the first call. Folders and file entries all use
  // this same key.
  static std::shared_ptr<FolderKey> key() {
    static std::shared_ptr<FolderKey> k = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
    return k;
  }
};

// Each name becomes one token, in order. Nothing is split at "/", so {"docs", "a.txt"} gives two
// tokens.
PathVector path_of(std::initializer_list<const char*> names) {
  PathVector p;
  for (const char* n : names) p.tokens.emplace_back(n);
  return p;
}

// A file entry under the "/data/Photos" root. Its path is built from the given components and it
// uses the shared folder key.
SyncFileEntry file_entry(std::initializer_list<const char*> path) {
  return SyncFileEntry(*Folder::key(), path_of(path), "/data/Photos", SyncFileEntry::kFile);
}

// Only the first byte is set and the rest are zero-filled, so peer(7) and peer(8) are different
// ids.
PeerID peer(uint8_t first) {
  uint8_t bytes[PeerID::kSize] = {first};
  return PeerID(bytes);
}

// The walk yields newest first, and inserting each message at the front reverses it. A walk of c,
// b, a gives a, b, c.
std::vector<std::string> messages(SyncLogController& h) {
  std::vector<std::string> out;
  for (const auto& e : history_newest_first(h)) out.insert(out.begin(), e.msg);
  return out;
}

// Ids are reversed the same way, so they come out oldest first.
std::vector<int64_t> ids_oldest_first(SyncLogController& h) {
  std::vector<int64_t> out;
  for (const auto& e : history_newest_first(h)) out.insert(out.begin(), e.id);
  return out;
}

// Each test starts with an emptied history whose file is "history.dat" in a temporary directory of
// its own.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history.Clear();
    history.SetPath((dir / "history.dat").c_str());
  }
  TempDir dir;
  SyncLogController history;
  Folder user{"/data/Photos", false};
  Folder service{"/data/.service", true};
};

}  // namespace

// All rows act on one history in order. Each row is judged only by the change in count around it
// and by the newest message.
TEST_F(HistoryTest, SentencesForTheUsersFoldersOnly) {
  SyncFileEntry a = file_entry({"docs", "a.txt"});
  SyncFileEntry long_name = file_entry({"abcdefghijklmnopqrstuvwxy.txt"});
  long_name.SetNameOnDisk("abc.txt");

  struct Row {
    const char* what;
    std::function<void()> act;
    const char* sentence;  // null: nothing recorded
  };
  const std::vector<Row> rows = {
      {"local add", [&] { history.OnLocalFileAdded("docs/a.txt", &user); }, "Added file docs/a.txt"},
      {"local change", [&] { history.OnLocalFileChanged("docs/a.txt", &user); }, "Updated file docs/a.txt"},
      {"local removal", [&] { history.OnLocalFileRemoved("docs/a.txt", &user); }, "Removed file docs/a.txt"},
      {"service folder", [&] { history.OnLocalFileAdded("x", &service); }, nullptr},
      {"no folder", [&] { history.OnLocalFileAdded("x", nullptr); }, nullptr},
      {"remote add by an unnamed device", [&] { history.OnRemoteFileAdded(&a, &user, peer(7)); },
       "Remote peer added file docs/a.txt"},
      {"remote add by a named device",
       [&] {
         // The name is given before the event, so the sentence uses "laptop". peer(7) is never
         // named, so its sentence says "Remote peer".
         history.PeerNamed(peer(8), "laptop");
         history.OnRemoteFileAdded(&a, &user, peer(8));
       },
       "laptop added file docs/a.txt"},
      {"remote update through the folders' hook", [&] { history.RemoteChange(user, a, false); },
       "Remote peer updated file docs/a.txt"},
      {"remote removal in a service folder", [&] { history.RemoteChange(service, a, true); }, nullptr},
      {"replaced version archived",
       [&] { history.OldVersionArchived(user, a, "/data/Photos/.sync/Archive/docs/a.txt"); },
       "The replaced version of docs/a.txt in 'Photos' was moved to the archive: "
       "/data/Photos/.sync/Archive/docs/a.txt"},
      {"replaced version archived in a service folder", [&] { history.OldVersionArchived(service, a, "/x"); }, nullptr},
      {"download completed", [&] { history.OnFileDownloadCompleted(&a, &user); },
       "Finished syncing file docs/a.txt added by remote peer"},
      {"renamed here", [&] { history.LocalRename(user, a, "old/a.txt"); }, "Renamed file old/a.txt to docs/a.txt"},
      {"missing folder", [&] { history.OnSyncFolderError(&user, 100); },
       "Can't find 'Photos': no such folder in specified location"},
      {"another folder error", [&] { history.OnSyncFolderError(&user, 102); }, nullptr},
      {"low disk", [&] { history.OnLowDiskSpace(&user); },
       "You are running low on disk space, so some files in 'Photos' might not sync."},
      {"name cut on disk", [&] { history.OnFileRenamedLocally(&long_name, &user); },
       "Name of abcdefghijklmnopqrst... in 'Photos' is truncated: length is more than supported"},
      {"locked flag not set", [&] { history.OnFileLocked(&user, &a); }, nullptr},
  };
  // A row without a sentence must leave the count unchanged. Any other row must add exactly one
  // event, and that event's message must be the newest one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    size_t before = history.Count();
    row.act();
    if (!row.sentence) {
      EXPECT_EQ(history.Count(), before);
      continue;
    }
    ASSERT_EQ(history.Count(), before + 1);
    EXPECT_EQ(history_newest_first(history).front().msg, row.sentence);
  }
}

// 1001 events go in and the bound keeps kMaxEvents of them. Only e1 is dropped, so e2 is the
// oldest kept, and the newest event's id equals the 1001 events added.
TEST_F(HistoryTest, KeepsTheNewestThousandWithGrowingIds) {
  for (int i = 1; i <= 1001; i++) history.AddEvent(("e" + std::to_string(i)).c_str());
  auto events = history_newest_first(history);
  ASSERT_EQ(events.size(), SyncLogController::kMaxEvents);
  EXPECT_EQ(events.front().msg, "e1001");
  EXPECT_EQ(events.front().id, 1001);
  EXPECT_EQ(events.back().msg, "e2");
  // A walk stops when its callback says so.
  int seen = 0;
  // The callback returns whether the count is still below 3. Calls 1 and 2 return true, call 3
  // returns false, and the walk stops with `seen` at 3.
  history.ForEachEvent([](const SyncLogController::Event&, void* c) { return ++*static_cast<int*>(c) < 3; }, &seen);
  EXPECT_EQ(seen, 3);
}

TEST_F(HistoryTest, FileRoundTripAndIdsFromTheFile) {
  // A fake clock holds seconds_clock still, so the loaded timestamp can be compared with the
  // current reading.
  FakeClock clock;
  for (int i = 1; i <= 1001; i++) history.AddEvent(("e" + std::to_string(i)).c_str());
  ASSERT_TRUE(history.SaveHistory());

  SyncLogController again;
  again.SetPath((dir / "history.dat").c_str());
  // This event is recorded before the load. The load puts it after the 1000 saved events
  // (e2..e1001) and gives it id 1002. With the bound, e2 then drops and e3 becomes the oldest.
  again.AddEvent("before loading");
  again.LoadHistory();
  auto events = history_newest_first(again);
  ASSERT_EQ(events.size(), SyncLogController::kMaxEvents);
  // What was recorded before the load follows the loaded events, with the
  // next id after theirs.
  EXPECT_EQ(events.front().msg, "before loading");
  EXPECT_EQ(events.front().id, 1002);
  EXPECT_EQ(events[1].msg, "e1001");
  EXPECT_EQ(events[1].id, 1001);
  // The stored timestamp is expected to equal the clock's seconds cut to 32 unsigned bits.
  EXPECT_EQ(events[1].timestamp, static_cast<int64_t>(static_cast<uint32_t>(seconds_clock())));
  EXPECT_EQ(events.back().msg, "e3");

  // Ids as the file gives them; a missing one takes the next.
  std::string image =
      "d6:eventsl"
      "d2:idi5e3:msg1:a9:timestampi1ee"
      "d2:idi0e3:msg1:b9:timestampi2ee"
      "d2:idi9e3:msg1:c9:timestampi3ee"
      "i7e"
      "ee";
  // The hand-written image has ids 5, 0 and 9, plus a list item that is a number rather than an
  // event. It is written through the guarded writer, with a callback that always returns true.
  ASSERT_TRUE(save_file_guarded((dir / "history.dat").c_str(), image.data(), image.size(),
                                [](const void*, size_t, void*) { return true; }, nullptr));
  SyncLogController third;
  third.SetPath((dir / "history.dat").c_str());
  third.LoadHistory();
  // Id 0 is replaced by the next id after 5, which is 6. The number item yields no event, so three
  // events remain.
  EXPECT_EQ(ids_oldest_first(third), (std::vector<int64_t>{5, 6, 9}));
  EXPECT_EQ(messages(third), (std::vector<std::string>{"a", "b", "c"}));
  third.AddEvent("next");
  // The next id follows the largest loaded id: 9 + 1 = 10.
  EXPECT_EQ(history_newest_first(third).front().id, 10);
}

TEST_F(HistoryTest, ADamagedFileIsKeptAsideAndTheHistoryGoesOn) {
  write_file(dir / "history.dat",
             "d6:eventsl"
             "d2:idi5e3:msg1:a");  // cut short
  // This event is recorded before the damaged file is read.
  history.AddEvent("kept");
  // Loading the truncated file keeps the existing event, and the file is moved aside under a name
  // containing ".bad".
  history.LoadHistory();
  EXPECT_EQ(messages(history), (std::vector<std::string>{"kept"}));
  bool bad = false;
  // Any entry of the directory whose name contains ".bad" counts as the file that was set aside.
  for (const std::string& name : dir.names()) bad |= name.find(".bad") != std::string::npos;
  EXPECT_TRUE(bad);
  // The next save writes a good file, which reads back.
  ASSERT_TRUE(history.SaveHistory());
  SyncLogController again;
  again.SetPath((dir / "history.dat").c_str());
  again.LoadHistory();
  EXPECT_EQ(messages(again), (std::vector<std::string>{"kept"}));
}
