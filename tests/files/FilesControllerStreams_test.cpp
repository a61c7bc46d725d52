// Alternate streams of a real folder: the probe answers for this machine's
// file system and leaves nothing behind, white-listed attributes become
// stream entries that survive a restart, other attributes only once the
// white list admits them (and their entries are ignored while it does not),
// a removed attribute removes its entry unless the stream is kept in a
// stream file.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "files/SyncFilesController.h"
#include "platform/Xattr.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

using controller_test::eventually;
using controller_test::Harness;

namespace {

// Sets of stream values fail with `error` while the object lives.
struct RefusedStreams {
  explicit RefusedStreams(int error) { xattr_refuse_sets_for_test(error, 0); }
  ~RefusedStreams() { xattr_refuse_sets_for_test(0, 0); }
};

const char kTags[] = "com.apple.metadata:_kMDItemUserTags";  // in the default list

bool has_entry(SyncFilesController* c, const std::string& path) {
  SyncFileEntry* e = c->GetEntryByPath(path.c_str());
  return e && e->IsCreated();
}

}  // namespace

TEST(FilesControllerStreams, TheProbeAnswersForThisFileSystemAndLeavesNoProbeFile) {
  struct Case {
    int refused;
    bool supported;
    const char* line;
  } cases[] = {
      {0, true, "stream probe taken, alternate streams (xattrs) supported"},
      {EOPNOTSUPP, false, "unable to flush stream buffer while taking stream probe, error - 95"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    entry_test::ThisDevice device;
    Harness h;
    h.Start();
    LogCapture log;
    std::shared_ptr<SyncFilesController> c;
    {
      RefusedStreams refused(k.refused);
      c = h.MakeNew();
    }
    EXPECT_EQ(c->StreamsSupported(), k.supported);
    EXPECT_EQ(log.Count(k.line), 1);
    EXPECT_EQ(ModeOf(h.Path(".sync/stream_test.txt")), -1);
    EXPECT_EQ(h.SavedSettings(c.get()).get_int("streams_supported", -1), k.supported ? 1 : 0);

    // Where the volume keeps no streams, none are read.
    write_file(h.Path("f"), "content");
    ASSERT_TRUE(SetAttr(h.Path("f"), std::string("user.") + kTags, "red"));
    h.Flush();
    ASSERT_TRUE(h.folder.WaitFor({"added f"}));
    if (k.supported) {
      ASSERT_TRUE(h.folder.WaitFor({std::string("added f/") + kTags}));
    }
    ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
    CoreLock lock;
    EXPECT_EQ(has_entry(c.get(), std::string("f/") + kTags), k.supported);
  }
}

TEST(FilesControllerStreams, OnlyWhiteListedAttributesBecomeEntriesAndTheyComeBackAfterARestart) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_TRUE(c->StreamsSupported());
  const std::string tags = std::string("doc.txt/") + kTags;
  write_file(h.Path("doc.txt"), "a document");
  ASSERT_TRUE(SetAttr(h.Path("doc.txt"), std::string("user.") + kTags, "blue"));
  ASSERT_TRUE(SetAttr(h.Path("doc.txt"), "user.private", "not listed"));
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added doc.txt", "added " + tags}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  {
    CoreLock lock;
    SyncFileEntry* e = c->GetEntryByPath(tags.c_str());
    EXPECT_EQ(e->GetType(), SyncFileEntry::kStream);
    EXPECT_EQ(e->GetSize(), 4u);
    EXPECT_TRUE(e->IsDownloaded());
    EXPECT_FALSE(has_entry(c.get(), "doc.txt/private"));
  }

  // The name joins the list: the folder is due for a rescan, whose read of
  // the file's streams makes the entry.
  c->StartPeriodicScan();
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0; }));
  {
    CoreLock lock;
    EXPECT_FALSE(has_entry(c.get(), "doc.txt/private"));
  }
  const std::string list = ReadText(h.Path(".sync/StreamsList"));
  write_file(h.Path(".sync/StreamsList"), list + "\nprivate\n");
  h.Flush();
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() == 0; }));
  c->StartPeriodicScan();
  ASSERT_TRUE(h.folder.WaitFor({"added doc.txt/private"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0; }));

  // Out of the list again: the entry is ignored, until the name comes back.
  auto ignored = [&] { return c->GetEntryByPath("doc.txt/private")->HasFlag(SyncFileEntry::kIgnored); };
  write_file(h.Path(".sync/StreamsList"), list);
  h.Flush();
  ASSERT_TRUE(eventually(h, ignored));
  write_file(h.Path(".sync/StreamsList"), list + "\nprivate\n");
  h.Flush();
  ASSERT_TRUE(eventually(h, [&] { return !ignored(); }));

  // A restart reads both from the database; the saved answer is used, no
  // probe is taken again.
  BencEntity settings = h.SavedSettings(c.get());
  EXPECT_EQ(settings.get_int("streams_supported", -1), 1);
  h.Drop(c);
  LogCapture log;
  h.folder.Clear();
  auto again = h.Reload(settings);
  EXPECT_EQ(log.Count("stream probe taken"), 0);
  {
    CoreLock lock;
    EXPECT_TRUE(has_entry(again.get(), tags));
    EXPECT_TRUE(has_entry(again.get(), "doc.txt/private"));
  }

  // Removed attributes remove their entries, except a stream kept in a
  // stream file: that one never was an attribute.
  {
    CoreLock lock;
    again->GetEntryByPath(tags.c_str())->SetStreamInFile(true);
  }
  ASSERT_EQ(lremovexattr(h.Path("doc.txt").c_str(), "user.private"), 0);
  ASSERT_EQ(lremovexattr(h.Path("doc.txt").c_str(), (std::string("user.") + kTags).c_str()), 0);
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"removed doc.txt/private"}));
  ASSERT_TRUE(eventually(h, [&] { return again->GetRunningScanJobs() == 0; }));
  EXPECT_EQ(log.Count("stream \"private\" was not found in file"), 1);
  EXPECT_EQ(h.folder.CountOf("removed " + tags), 0);
  CoreLock lock;
  EXPECT_TRUE(has_entry(again.get(), tags));
}
