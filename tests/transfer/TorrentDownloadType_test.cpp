// The download-type set-up, one fixture table: each row lays out what is on
// disk for an entry (its own file, suffix file, temporary and part files and
// their ages, the pieces the entry records) and expects the download type,
// the set-up's result code, whether the entry's held pieces are reset, and
// the disk space the download still needs.
// Rows that need a recheck hash the file and end with the type the recheck
// chooses.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/torrent_support.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint64_t kPiece = 32768;
constexpr uint64_t kPieces = 10;
constexpr int64_t kOwnTime = 1600000000;

enum class Own { kNone, kOld, kSame, kLonger };
enum class Suffix { kNone, kHalf, kTwoPieces, kStale, kWhole };
enum Aged { kAbsent = 0, kNewer = 1, kOlder = -1, kNewerDamaged = 2 };

struct Row {
  const char* name;
  Own own;
  int matching;  // pieces of an old own file that equal the new version
  Suffix suffix;
  Aged temp;
  Aged part;
  uint64_t held;  // pieces the entry records, from piece 0
  bool modified;  // the own file changed after the entry recorded it
  uint64_t size;
  // Expected.
  int type;
  int result;
  bool reset;
  int64_t held_after;  // -1: not checked
  // Pieces' worth of bytes the download still needs on disk, below the
  // versioning limit and with every file above it.
  int need, need_large;
};

const char* const kResultLines[] = {
    "SetupDownloadType completed for file",
    "setup download type reported that full recheck needed",
    "suffix file check reported that we have all pieces",
    "original file check failed",
    "suffix file check failed",
    "setup download type failed",
};

class DownloadType : public TorrentTest {
 protected:
  static void SetTime(const std::string& path, int64_t seconds) {
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
  }
  static std::string Table(bool damaged) {
    std::string table(4 * kPieces, '\0');
    if (damaged) table[0] = 3;  // names a slot past the (empty) data
    return table;
  }
};

TEST_F(DownloadType, TheSetUpChoosesWhereTheBytesGoFromWhatIsOnDisk) {
  const uint64_t full = kPiece * kPieces;
  const std::vector<Row> rows = {
      // name                                   own        m  suffix             temp     part           held modified
      // size   type res reset held_after need large
      {"new file", Own::kNone, 0, Suffix::kNone, kAbsent, kAbsent, 0, false, full, 1, 0, true, 0, 10, 10},
      {"own file with every piece recorded", Own::kSame, 0, Suffix::kNone, kAbsent, kAbsent, 10, false, full, 0, 0,
       false, 10, 0, 0},
      {"newer temporary file, pieces recorded", Own::kOld, 0, Suffix::kNone, kNewer, kAbsent, 5, false, full, 3, 0,
       false, 5, 0, 0},
      {"older temporary file", Own::kOld, 0, Suffix::kNone, kOlder, kAbsent, 5, false, full, 3, 1, true, 0, 10, 10},
      {"newer part file, pieces recorded", Own::kOld, 0, Suffix::kNone, kAbsent, kNewer, 5, false, full, 2, 0, false, 5,
       20, 10},
      {"older part file", Own::kOld, 0, Suffix::kNone, kAbsent, kOlder, 5, false, full, 3, 1, true, 0, 10, 10},
      {"part file whose table was repaired", Own::kOld, 0, Suffix::kNone, kAbsent, kNewerDamaged, 5, false, full, 3, 1,
       true, 0, 10, 10},
      {"recheck: 10 of 10 pieces missing", Own::kOld, 0, Suffix::kNone, kAbsent, kAbsent, 0, false, full, 3, 1, false,
       0, 10, 10},
      {"recheck: 9 of 10 pieces missing", Own::kOld, 1, Suffix::kNone, kAbsent, kAbsent, 0, false, full, 3, 1, false, 0,
       10, 10},
      {"recheck: 8 of 10 pieces missing", Own::kOld, 2, Suffix::kNone, kAbsent, kAbsent, 0, false, full, 2, 1, false, 2,
       20, 10},
      {"trailing bytes", Own::kLonger, 0, Suffix::kNone, kAbsent, kAbsent, 0, false, full, 4, 1, false, 10, 0, 0},
      {"own file modified since recorded", Own::kSame, 0, Suffix::kNone, kAbsent, kAbsent, 10, true, full, 0, 3, false,
       -1, 0, 0},
      {"suffix file with pieces recorded", Own::kNone, 0, Suffix::kHalf, kAbsent, kAbsent, 5, false, full, 1, 0, false,
       5, 5, 5},
      {"suffix file shorter than the record", Own::kNone, 0, Suffix::kTwoPieces, kAbsent, kAbsent, 5, false, full, 0, 4,
       true, -1, 0, 0},
      {"suffix file, nothing recorded", Own::kNone, 0, Suffix::kHalf, kAbsent, kAbsent, 0, false, full, 1, 1, true, 5,
       5, 5},
      {"one piece, stale suffix of full size", Own::kNone, 0, Suffix::kStale, kAbsent, kAbsent, 0, false, 20000, 1, 1,
       true, 0, 0, 0},
      {"one piece, suffix of full size", Own::kNone, 0, Suffix::kWhole, kAbsent, kAbsent, 0, false, 20000, 1, 1, true,
       1, 0, 0},
      {"temporary and part file: unfinished patch", Own::kOld, 0, Suffix::kNone, kNewer, kNewer, 5, false, full, 3, 1,
       true, 0, 10, 10},
      {"suffix file beside a part file", Own::kNone, 0, Suffix::kHalf, kAbsent, kNewer, 5, false, full, 1, 1, true, 5,
       5, 5},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = "row" + std::to_string(n) + ".bin";
    const std::string content = Bytes(row.size, 100 + n);
    FakeEntry entry = MakeEntry(content, kPiece, rel);
    char hash_name[41];
    snprintf(hash_name, sizeof hash_name, "%040d", n);
    entry.hash_name = hash_name;
    n++;
    const std::string own = P(rel);
    const std::string sync = P(".sync/") + hash_name;

    if (row.own != Own::kNone) {
      std::string bytes = content;
      if (row.own == Own::kOld)
        for (uint64_t p = static_cast<uint64_t>(row.matching); p < entry.pieces; p++) bytes[p * kPiece] ^= 0x5A;
      if (row.own == Own::kLonger) bytes += std::string(100, 'x');
      write_file(own, bytes);
      SetTime(own, kOwnTime);
      entry.RecordOwnFile();
      if (row.modified) SetTime(own, kOwnTime + 5);
    }
    switch (row.suffix) {
      case Suffix::kNone: break;
      case Suffix::kHalf: write_file(own + ".qvs", content.substr(0, 5 * kPiece)); break;
      case Suffix::kTwoPieces: write_file(own + ".qvs", content.substr(0, 2 * kPiece)); break;
      case Suffix::kStale: write_file(own + ".qvs", Bytes(row.size, 999)); break;
      case Suffix::kWhole: write_file(own + ".qvs", content); break;
    }
    if (row.temp != kAbsent) {
      write_file(sync + ".SyncTemp", content);
      SetTime(sync + ".SyncTemp", kOwnTime + row.temp * 100);
    }
    if (row.part != kAbsent) {
      write_file(sync + ".SyncPart", Table(row.part == kNewerDamaged));
      SetTime(sync + ".SyncPart", kOwnTime + (row.part == kOlder ? -100 : 100));
    }
    entry.RecordHeld(row.held);

    controller_->Take();
    LogCapture log;
    TorrentFile* t = Make(entry);
    Start(t);
    ASSERT_TRUE(RunUntil([&] {
      if (t->error_code() != 0) return true;
      if (controller_->Find("SyncTorrentFinishThreadMessage")) return true;
      int32_t s = t->state();
      return (s == TorrentFile::kDownload || s == TorrentFile::kSeed) && t->storage().pending_jobs() == 0;
    }));

    int result = -1;
    for (int code = 0; code < 6; code++)
      if (log.Count(kResultLines[code]) > 0) result = code;
    EXPECT_EQ(result, row.result);
    auto* finish = static_cast<SyncTorrentFinishThreadMessage*>(controller_->Find("SyncTorrentFinishThreadMessage"));
    EXPECT_EQ(finish ? finish->download_type() : t->download_type(), row.type);
    EXPECT_EQ(controller_->Count("SyncResetHavePiecesThreadMessage") > 0, row.reset);
    {
      NetworkLock lock;
      EXPECT_EQ(t->GetRequiredDiskSpace(), row.need * kPiece);
      g_settings.max_file_size_for_versioning = 0;
      EXPECT_EQ(t->GetRequiredDiskSpace(), row.need_large * kPiece);
      g_settings.max_file_size_for_versioning = 1000;
    }
    if (row.held_after >= 0) {
      EXPECT_EQ(t->held_count(), static_cast<uint64_t>(row.held_after));
    }
    if (row.result == 3) {
      EXPECT_EQ(std::string(t->error_text().c_str()).rfind("CheckOriginalFile: ", 0), 0u);
      EXPECT_EQ(log.Count("is modified on disk"), 1);
      EXPECT_EQ(controller_->Count("EntryChangedOnDiskMessage"), 1);
    }
    if (row.result == 4) {
      EXPECT_EQ(std::string(t->error_text().c_str()).rfind("CheckSuffixFile: ", 0), 0u);
    }
    // The user's own file is never written by the set-up.
    if (row.own != Own::kNone) {
      struct stat st;
      ASSERT_EQ(stat(own.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, row.modified ? kOwnTime + 5 : kOwnTime);
    }
    controller_->Take();
    EXPECT_TRUE(RemoveAndWait(t));
  }
}

// Holds the disk I/O worker until opened, so that the jobs queued meanwhile
// run in one batch.
// Holds the disk thread until `open` is set; `entered` is set once the
// thread has taken it, so that jobs queued after that form a batch of their own.
class GateJob : public DiskIO::Job {
 public:
  GateJob(std::promise<void>* entered, std::shared_future<void> open) : entered_(entered), open_(std::move(open)) {}
  void Execute() override {
    entered_->set_value();
    open_.wait();
  }
  void Complete() override {}

 private:
  std::promise<void>* entered_;
  std::shared_future<void> open_;
};

// Set-up jobs queued together run in one batch: the files controller's first
// pre-download steps all come under the core lock, before any step's disk
// work, and each transfer still ends with its own result. A step that fails
// on the disk gives the transfer that step's error, not a missing file.
TEST_F(DownloadType, SetUpJobsRunTogetherEachEndWithTheirOwnResult) {
  struct Case {
    const char* rel;
    const char* result;  // the line that tells the set-up's result
    int type;            // -1: the set-up fails
    int64_t held_after;
    const char* error;  // the transfer's error text ("" none, null not looked at)
  };
  const std::vector<Case> cases = {
      {"new.bin", "SetupDownloadType completed", TorrentFile::kTypeSuffix, 0, ""},
      {"refused.bin", "suffix file check failed", -1, -1, "CheckSuffixFile: No such file or directory"},
      {"denied.bin", "suffix file check failed", -1, -1, "CheckSuffixFile: Permission denied"},
      {"full.bin", "suffix file check failed", -1, -1, "CheckSuffixFile: No space left on device"},
      {"suffix.bin", "SetupDownloadType completed", TorrentFile::kTypeSuffix, 5, ""},
      {"modified.bin", "original file check failed", -1, -1, nullptr},
      {"removed.bin", "", -1, -1, ""},
  };
  controller_->refused = {"refused.bin"};
  controller_->failing = {{"denied.bin", EACCES}, {"full.bin", ENOSPC}};
  std::vector<TorrentFile*> made;
  for (const Case& c : cases) {
    const std::string content = Bytes(kPiece * kPieces, static_cast<uint32_t>(made.size()));
    FakeEntry entry = MakeEntry(content, kPiece, c.rel);
    entry.hash_name = std::string(40 - strlen(c.rel), '0') + c.rel;
    if (std::string(c.rel) == "suffix.bin") {
      write_file(P("suffix.bin.qvs"), content.substr(0, 5 * kPiece));
      entry.RecordHeld(5);
    }
    if (std::string(c.rel) == "modified.bin") {
      write_file(P("modified.bin"), content);
      SetTime(P("modified.bin"), kOwnTime);
      entry.RecordOwnFile();
      SetTime(P("modified.bin"), kOwnTime + 5);
    }
    made.push_back(Make(entry));
  }

  // The set-up jobs are queued while the disk thread is held: queued beside
  // the gate before the thread took it, the first would run in the gate's
  // batch, on its own.
  std::promise<void> entered, open;
  DiskIO::AddJob(new GateJob(&entered, open.get_future().share()));
  entered.get_future().wait();
  LogCapture log;
  {
    NetworkLock lock;
    for (TorrentFile* t : made) t->Start();
    made.back()->Remove();
  }
  open.set_value();
  ASSERT_TRUE(RunUntil([&] {
    for (size_t i = 0; i + 1 < made.size(); i++) {
      TorrentFile* t = made[i];
      if (t->error_code() != 0) continue;
      if (t->state() != TorrentFile::kDownload || t->storage().pending_jobs() != 0) return false;
    }
    return !TorrentSession::Instance()->Contains(made.back());
  }));
  SyncBarrier();

  EXPECT_EQ(controller_->pre_downloads(),
            (std::vector<std::string>{"begin:new.bin", "begin:refused.bin", "begin:denied.bin", "begin:full.bin",
                                      "begin:suffix.bin", "finish:new.bin", "finish:denied.bin", "finish:full.bin",
                                      "finish:suffix.bin"}));
  for (size_t i = 0; i + 1 < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.rel);
    TorrentFile* t = made[i];
    EXPECT_EQ(log.Count(std::string(c.result) + " for file \"" + P(c.rel) + "\""), 1);
    if (c.type >= 0) {
      EXPECT_EQ(t->error_code(), 0);
      EXPECT_EQ(t->download_type(), c.type);
      EXPECT_EQ(t->held_count(), static_cast<uint64_t>(c.held_after));
    } else {
      EXPECT_NE(t->error_code(), 0);
    }
    if (c.error) {
      EXPECT_EQ(std::string(t->error_text().c_str()), c.error);
    }
  }
}

}  // namespace
