// The new-entry job on its own: the speed line's text, a file changed
// between its event and the start of hashing, which is re-posted instead of
// becoming an entry with the wrong content, the time a new version takes
// (its own, unless this device could not have written it then), and the
// streams of a new object; the check of a known object, whose look brings its
// streams.
#include "files/LocalChangeJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>

#include "crypto/FolderAccessList.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/managed_stand_in_key.h"
#include "tests/files/controller_support.h"

using controller_test::Harness;

TEST(NewEntryJob, SpeedIsShownOnlyForLongHashesOfLargeFiles) {
  struct Case {
    uint64_t size;
    uint64_t elapsed_ms;
    const char* text;
  } cases[] = {
      {200ull << 20, 2000, "100.00 MB/s"},
      {50ull << 20, 60000, "<unknown>"},
      {104857600, 5000, "<unknown>"},  // exactly 100 MiB is not above it
      {200ull << 20, 1000, "<unknown>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(NewEntryJob::SpeedText(c.size, c.elapsed_ms).c_str()), c.text) << c.size;
}

TEST(NewEntryJob, AFileChangedBeforeItsHashIsLookedAtAgain) {
  entry_test::ThisDevice device;
  Harness h;
  SyncFolderScanner::CreateInstance(qstring(h.storage.c_str()), false);
  auto c = h.MakeNew();
  write_file(h.Path("f"), "first version");
  SyncFileInfo seen(h.Path("f").c_str());
  ASSERT_TRUE(seen.Load());
  write_file(h.Path("f"), "second, longer version");

  LogCapture log;
  CoreLock lock;
  NewEntryJob job(c.get(), seen, SyncFileEntry::kFile, h.Path("f").c_str());
  ASSERT_EQ(job.Setup(c.get()), kEntryJobPerform);
  job.Perform(c.get());
  EXPECT_FALSE(job.NeedsRetry());
  job.Complete(c.get());
  EXPECT_EQ(log.Count("cancelling new entry job for \"" + h.Path("f") + "\" - file has been changed."), 1);
  EXPECT_EQ(log.Count("repost fs event for path \"" + h.Path("f") + "\"  - torrent creation aborted"), 1);
  EXPECT_EQ(c->GetEntryByPath("f"), nullptr);
  SyncFolderScanner::PendingRecord record;
  EXPECT_TRUE(SyncFolderScanner::ExistingInstance()->GetRecord(h.Path("f").c_str(), &record));
}

namespace {

// This device's write entry in a managed folder's list, from `time` on.
class WriteEntry : public AccessListEntry {
 public:
  explicit WriteEntry(int64_t time) : time_(time) {}
  int GetType() const override { return kWrite; }
  Vector<uint8_t> GetId() const override { return Vector<uint8_t>(); }
  Vector<uint8_t> GetUserId() const override { return Vector<uint8_t>(); }
  int GetState() const override { return kValid; }
  int64_t GetTime() const override { return time_; }
  const Vector<uint8_t>& GetIssuer() const override { return issuer_; }

 private:
  int64_t time_;
  Vector<uint8_t> issuer_;
};

class WriteFromList : public FolderAccessCheck {
 public:
  explicit WriteFromList(int64_t time) : entry_(time) {}
  bool CheckCertificatesChain(const CertificateChain&) const override { return false; }
  const AccessListEntry* FindValidWriteEntryForUser(const Vector<uint8_t>&) const override { return &entry_; }

 private:
  WriteEntry entry_;
};

}  // namespace

// A new file keeps its modification time as its version's time, except
// where this device could not have written it then: a file older than the
// device's write permission in a managed folder is dated now.
TEST(NewEntryJob, AFileOlderThanTheDevicesWritePermissionIsDatedNow) {
  const int64_t mtime = time(nullptr) - 10000;
  const struct {
    const char* name;
    bool managed;
    int64_t write_from;  // relative to the file's time
    bool dated_now;
  } rows[] = {
      {"unmanaged", false, 0, false},
      {"managed, writing since before the file", true, -100, false},
      {"managed, writing since the file's very second", true, 0, false},
      {"managed, writing only since after the file", true, 100, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    entry_test::ThisDevice device;
    WriteFromList list(mtime + row.write_from);
    Harness h;
    SyncFolderScanner::CreateInstance(qstring(h.storage.c_str()), false);
    if (row.managed) {
      auto key = std::make_shared<ManagedStandInKey>();
      key->access_check = &list;
      h.key = key;
    }
    auto c = h.MakeNew();
    write_file(h.Path("f"), "a file of its own time");
    const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(h.Path("f").c_str(), times), 0);
    SyncFileInfo seen(h.Path("f").c_str());
    ASSERT_TRUE(seen.Load());

    CoreLock lock;
    NewEntryJob job(c.get(), seen, SyncFileEntry::kFile, h.Path("f").c_str());
    ASSERT_EQ(job.Setup(c.get()), kEntryJobPerform);
    do job.Perform(c.get());
    while (job.NeedsRetry());
    job.Complete(c.get());
    SyncFileEntry* e = c->GetEntryByPath("f");
    ASSERT_NE(e, nullptr);
    // Now is hours after the file's time.
    if (row.dated_now)
      EXPECT_GT(e->GetTime(), mtime + 5000);
    else
      EXPECT_EQ(e->GetTime(), mtime);
  }
}

namespace {

// A stream name of the default white list.
const char kTags[] = "com.apple.metadata:_kMDItemUserTags";

// A folder with the streams probe taken, its threads running.
struct StreamsFolder {
  StreamsFolder() {
    h.Start();
    c = h.MakeNew();
    EXPECT_TRUE(c->StreamsSupported());
  }
  // The line of the stream of `name` taken from a listing.
  std::string Taken(const char* name) const {
    return std::string("processing alternate stream \"") + kTags + "\" for file \"" + h.Path(name) + "\"";
  }
  entry_test::ThisDevice device;
  Harness h;
  std::shared_ptr<SyncFilesController> c;
};

}  // namespace

// The job lists the streams of the object it takes in while it is on the
// disk I/O thread: they reach the tree as the object joins it, with no
// listing job queued behind (one per indexed file and folder).
TEST(NewEntryJob, TheStreamsOfANewObjectAreListedByTheJobItself) {
  StreamsFolder s;
  Harness& h = s.h;
  SyncFilesController* c = s.c.get();
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"f", SyncFileEntry::kFile}, {"d", SyncFileEntry::kFolder}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.type == SyncFileEntry::kFolder)
      ASSERT_EQ(mkdir(h.Path(k.name).c_str(), 0755), 0);
    else
      write_file(h.Path(k.name), "content");
    ASSERT_TRUE(SetAttr(h.Path(k.name), std::string("user.") + kTags, "red"));
    SyncFileInfo seen(h.Path(k.name).c_str());
    ASSERT_TRUE(seen.Load());

    LogCapture log;
    CoreLock lock;
    NewEntryJob job(c, seen, k.type, h.Path(k.name).c_str());
    ASSERT_EQ(job.Setup(c), kEntryJobPerform);
    job.Perform(c);
    job.Complete(c);
    ASSERT_NE(c->GetEntryByPath(k.name), nullptr);
    // Still under the lock: nothing queued behind the job has run.
    EXPECT_EQ(log.Count(s.Taken(k.name)), 1);
  }
}

// The check of a file or folder the tree knows lists its streams with its
// look: an unchanged object's streams reach the tree from that look, with
// no listing job queued behind (one per folder made by a download, and one
// per object a scan walks past).
TEST(CheckFileOnFSEventJob, AKnownObjectsStreamsComeWithTheLookAtIt) {
  StreamsFolder s;
  Harness& h = s.h;
  SyncFilesController* c = s.c.get();
  write_file(h.Path("f"), "content");
  ASSERT_EQ(mkdir(h.Path("d").c_str(), 0755), 0);
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added f", "added d"}));
  h.Idle(c);
  for (const char* name : {"f", "d"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(SetAttr(h.Path(name), std::string("user.") + kTags, "red"));
    CoreLock lock;
    LogCapture log;
    CheckFileOnFSEventJob job(c, h.Path(name).c_str(), false);
    ASSERT_EQ(job.Setup(c), kEntryJobPerform);
    job.Perform(c);
    job.Complete(c);
    // Still under the lock: nothing queued behind the check has run.
    EXPECT_EQ(log.Count(s.Taken(name)), 1);
  }
}
