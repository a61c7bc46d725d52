// Change events of watched folder trees: the flag bits of each kind of
// change, new folders watched as they appear, both halves of a move adjacent
// and the watch table following moved folders (also beside siblings whose
// names sort between a folder and its subfolders), folders made in a folder
// moved before they were read watched where the move left them, roots that
// vanish, and lost events (queue overflow, watch limit) reported as "must
// rescan".
#include "platform/FsEventStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr uint32_t kChangeBits = kFsEventItemCreated | kFsEventItemRemoved | kFsEventItemRenamed |
                                 kFsEventItemModified | kFsEventItemInodeMetaMod | kFsEventItemXattrMod;

class CollectingSink : public FsEventSink {
 public:
  void OnFsEvents(const std::vector<FsEvent>& events) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.insert(events_.end(), events.begin(), events.end());
    changed_.notify_all();
  }

  // Waits (up to 10 s of real time: the kernel delivers, nothing to fake)
  // until a record of the path has all the bits.
  bool WaitFor(const std::string& path, uint32_t bits) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return FindLocked(path, bits) >= 0; });
  }
  // The index of the first record of the path with all the bits, or -1.
  int Find(const std::string& path, uint32_t bits) {
    std::lock_guard<std::mutex> lock(mutex_);
    return FindLocked(path, bits);
  }
  std::vector<FsEvent> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FsEvent> out;
    out.swap(events_);
    return out;
  }
  void Clear() { Take(); }

 private:
  int FindLocked(const std::string& path, uint32_t bits) const {
    for (size_t i = 0; i < events_.size(); i++)
      if (events_[i].path == path && (events_[i].flags & bits) == bits) return static_cast<int>(i);
    return -1;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FsEvent> events_;
};

// The paths of the records that hold `part`, each once.
std::vector<std::string> paths_with(const std::vector<FsEvent>& events, const std::string& part) {
  std::vector<std::string> out;
  for (const FsEvent& e : events)
    if (e.path.find(part) != std::string::npos && std::find(out.begin(), out.end(), e.path) == out.end())
      out.push_back(e.path);
  return out;
}

class FsEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    root = dir / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  }
  void Start() {
    ASSERT_EQ(stream.AddRoot(root), 0);
    ASSERT_EQ(stream.Start(), 0);
  }
  // A marker change whose record proves that everything before it was read.
  void Sync(const std::string& folder) {
    std::string marker = folder + "/.marker" + std::to_string(markers++);
    write_file(marker, "m");
    ASSERT_TRUE(sink.WaitFor(marker, kFsEventItemCreated)) << marker;
  }

  TempDir dir;
  std::string root;
  CollectingSink sink;
  FsEventStream stream{&sink};
  int markers = 0;
};

}  // namespace

TEST_F(FsEventStreamTest, EachChangeCarriesItsBitsAndItsKind) {
  ASSERT_EQ(mkdir((root + "/old").c_str(), 0755), 0);
  write_file(root + "/old/kept", "k");
  Start();
  ASSERT_EQ(mkdir((root + "/new").c_str(), 0755), 0);
  write_file(root + "/new/f", "1");  // in a folder made after the start
  {
    // Many writes in a row (the system merges them as far as it can).
    int fd = open((root + "/old/kept").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; i++) ASSERT_EQ(write(fd, "22", 2), 2);
    close(fd);
  }
  ASSERT_EQ(chmod((root + "/old/kept").c_str(), 0600), 0);
  ASSERT_EQ(symlink("old/kept", (root + "/link").c_str()), 0);
  ASSERT_EQ(unlink((root + "/old/kept").c_str()), 0);
  ASSERT_EQ(rmdir((root + "/old").c_str()), 0);
  Sync(root);

  struct Case {
    const char* path;
    uint32_t bits;
  } cases[] = {
      {"/new", kFsEventItemCreated | kFsEventItemIsDir},
      {"/new/f", kFsEventItemCreated | kFsEventItemIsFile},
      {"/old/kept", kFsEventItemModified},
      {"/old/kept", kFsEventItemInodeMetaMod | kFsEventItemXattrMod},
      {"/old/kept", kFsEventItemRemoved},
      {"/old", kFsEventItemRemoved | kFsEventItemIsDir},
      {"/link", kFsEventItemCreated | kFsEventItemIsSymlink},
  };
  for (const Case& c : cases) EXPECT_GE(sink.Find(root + c.path, c.bits), 0) << c.path << " " << c.bits;
  // Every record names exactly one kind.
  for (const FsEvent& e : sink.Take()) {
    uint32_t kinds = e.flags & (kFsEventItemIsFile | kFsEventItemIsDir | kFsEventItemIsSymlink);
    EXPECT_TRUE(kinds == kFsEventItemIsFile || kinds == kFsEventItemIsDir || kinds == kFsEventItemIsSymlink) << e.path;
  }
}

TEST_F(FsEventStreamTest, ItemsOfAFolderMadeAndFilledAtOnceAreReported) {
  Start();
  // Made elsewhere and moved in would be a move; made in place, its items
  // may come before its watch: they are reported as created all the same.
  std::string deep = root + "/a/b/c";
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  write_file(deep + "/f", "x");
  EXPECT_TRUE(sink.WaitFor(deep + "/f", kFsEventItemCreated | kFsEventItemIsFile));
  Sync(deep);  // the deepest folder is watched
}

TEST_F(FsEventStreamTest, MovesGiveBothHalvesAndTheWatchesFollowTheFolder) {
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/d/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "incoming").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "incoming/inner").c_str(), 0755), 0);
  write_file(root + "/a", "a");
  Start();

  // A file renamed inside the root: old path, then new path, adjacent, both
  // with the same move id.
  ASSERT_EQ(rename((root + "/a").c_str(), (root + "/b").c_str()), 0);
  ASSERT_TRUE(sink.WaitFor(root + "/b", kFsEventItemRenamed | kFsEventItemIsFile));
  int from = sink.Find(root + "/a", kFsEventItemRenamed | kFsEventItemIsFile);
  EXPECT_EQ(from + 1, sink.Find(root + "/b", kFsEventItemRenamed));
  std::vector<FsEvent> events = sink.Take();
  EXPECT_EQ(events[from].flags & kChangeBits, kFsEventItemRenamed);
  EXPECT_NE(events[from].move_id, 0u);
  EXPECT_EQ(events[from].move_id, events[from + 1].move_id);

  // A folder renamed: what happens inside it later carries the new path.
  ASSERT_EQ(rename((root + "/d").c_str(), (root + "/e").c_str()), 0);
  write_file(root + "/e/sub/x", "x");
  EXPECT_TRUE(sink.WaitFor(root + "/e/sub/x", kFsEventItemCreated));
  EXPECT_LT(sink.Find(root + "/d/sub/x", 0), 0);

  // Moved out: one half; nothing more is heard from it.
  ASSERT_EQ(rename((root + "/e").c_str(), (dir / "outside/e").c_str()), 0);
  EXPECT_TRUE(sink.WaitFor(root + "/e", kFsEventItemRenamed | kFsEventItemIsDir));
  Sync(root);
  sink.Clear();
  write_file(dir / "outside/e/sub/y", "y");
  Sync(root);
  for (const FsEvent& e : sink.Take()) EXPECT_EQ(e.path.find("/y"), std::string::npos) << e.path;

  // Moved in: one half, and its folders are watched from then on.
  ASSERT_EQ(rename((dir / "incoming").c_str(), (root + "/in").c_str()), 0);
  EXPECT_TRUE(sink.WaitFor(root + "/in", kFsEventItemRenamed | kFsEventItemIsDir));
  Sync(root + "/in/inner");
}

// Siblings whose names start with the folder's own name and go on with a
// character that sorts before "/" (" 2024", "-old", ".bak") come between a
// folder and its subfolders in byte order; a name going on with "0" sorts
// after them. Whatever the sibling, a folder moved inside the root takes all
// of its subfolders along: what changes in them afterwards is reported under
// the new path, never the old one.
const char* const kSiblingSuffixes[] = {" 2024", "-old", ".bak", "!", "0"};

TEST_F(FsEventStreamTest, AFolderMovedBesideALikeNamedSiblingTakesItsSubfoldersAlong) {
  const size_t cases = sizeof kSiblingSuffixes / sizeof kSiblingSuffixes[0];
  for (size_t i = 0; i < cases; i++) {
    const std::string at = root + "/c" + std::to_string(i);
    for (const std::string& d : {at, at + "/d", at + "/d/sub", at + "/d/sub/deep", at + "/d" + kSiblingSuffixes[i],
                                 at + "/d" + kSiblingSuffixes[i] + "/inner"})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    write_file(at + "/d/sub/edited", "before");
    write_file(at + "/d/sub/gone", "g");
  }
  Start();
  for (size_t i = 0; i < cases; i++) {
    const std::string at = root + "/c" + std::to_string(i);
    ASSERT_EQ(rename((at + "/d").c_str(), (at + "/moved").c_str()), 0);
    write_file(at + "/moved/sub/edited", "after");
    write_file(at + "/moved/sub/new", "n");
    ASSERT_EQ(unlink((at + "/moved/sub/gone").c_str()), 0);
    write_file(at + "/moved/sub/deep/new", "n");
  }
  Sync(root);  // everything before the marker was read

  for (size_t i = 0; i < cases; i++) {
    SCOPED_TRACE(std::string("sibling \"d") + kSiblingSuffixes[i] + "\"");
    const std::string at = root + "/c" + std::to_string(i);
    EXPECT_GE(sink.Find(at + "/moved/sub/edited", kFsEventItemModified | kFsEventItemIsFile), 0);
    EXPECT_GE(sink.Find(at + "/moved/sub/new", kFsEventItemCreated | kFsEventItemIsFile), 0);
    EXPECT_GE(sink.Find(at + "/moved/sub/gone", kFsEventItemRemoved), 0);
    EXPECT_GE(sink.Find(at + "/moved/sub/deep/new", kFsEventItemCreated | kFsEventItemIsFile), 0);
  }
  EXPECT_EQ(paths_with(sink.Take(), "/d/"), std::vector<std::string>());
}

// Moved out of the root beside such a sibling, a folder is no longer heard
// of, its subfolders neither, and none of their watches is kept.
TEST_F(FsEventStreamTest, AFolderMovedOutBesideALikeNamedSiblingLeavesNoWatchBehind) {
  const size_t cases = sizeof kSiblingSuffixes / sizeof kSiblingSuffixes[0];
  ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
  for (size_t i = 0; i < cases; i++) {
    const std::string at = root + "/c" + std::to_string(i);
    for (const std::string& d : {at, at + "/d", at + "/d/sub", at + "/d/sub/deep", at + "/d" + kSiblingSuffixes[i]})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  Start();
  // The root, and per case its folder and the sibling.
  const size_t staying = 1 + 2 * cases;
  for (size_t i = 0; i < cases; i++) {
    const std::string at = root + "/c" + std::to_string(i);
    ASSERT_EQ(rename((at + "/d").c_str(), (dir / ("outside/" + std::to_string(i))).c_str()), 0);
  }
  Sync(root);
  EXPECT_EQ(stream.WatchCount(), staying);
  sink.Clear();
  for (size_t i = 0; i < cases; i++) {
    write_file(dir / ("outside/" + std::to_string(i) + "/sub/late"), "l");
    write_file(dir / ("outside/" + std::to_string(i) + "/sub/deep/late"), "l");
  }
  Sync(root);
  EXPECT_EQ(paths_with(sink.Take(), "late"), std::vector<std::string>());
}

// Two roots, one named like the other plus " 2024": removing the first drops
// every watch of its tree, and after lost events the rebuild drops the
// watches of a folder that left it meanwhile.
TEST_F(FsEventStreamTest, ARootBesideALikeNamedRootIsRebuiltAndRemovedWhole) {
  const std::string sibling = root + " 2024";
  for (const std::string& d : {root + "/sub", root + "/sub/gone", root + "/sub/gone/deep", sibling, sibling + "/x"})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  ASSERT_EQ(stream.AddRoot(sibling), 0);
  Start();
  ASSERT_EQ(stream.WatchCount(), 6u);

  stream.SetPausedForTest(true);
  ASSERT_EQ(rename((root + "/sub/gone").c_str(), (dir / "gone").c_str()), 0);
  stream.ForceOverflowForTest();
  stream.SetPausedForTest(false);
  EXPECT_EQ(stream.WatchCount(), 4u);  // root, root/sub, the sibling and its folder
  Sync(root + "/sub");
  sink.Clear();
  write_file(dir / "gone/deep/late", "l");
  Sync(root + "/sub");
  EXPECT_EQ(paths_with(sink.Take(), "late"), std::vector<std::string>());

  stream.RemoveRoot(root);
  EXPECT_EQ(stream.WatchCount(), 2u);  // the sibling and its folder
  Sync(sibling + "/x");
}

// A folder made and renamed (once or twice) before the reader heard of it:
// its watch could not be added under the name it was made with, so the
// folder is watched where the moves left it, and what was put in it before
// counts as created.
TEST_F(FsEventStreamTest, AFolderMovedBeforeItsWatchWasAddedIsWatchedWhereItIs) {
  Start();
  stream.SetPausedForTest(true);
  ASSERT_EQ(mkdir((root + "/made").c_str(), 0755), 0);
  write_file(root + "/made/early", "e");
  ASSERT_EQ(rename((root + "/made").c_str(), (root + "/moved").c_str()), 0);
  ASSERT_EQ(rename((root + "/moved").c_str(), (root + "/there").c_str()), 0);
  stream.SetPausedForTest(false);
  EXPECT_TRUE(sink.WaitFor(root + "/there", kFsEventItemRenamed | kFsEventItemIsDir));
  EXPECT_TRUE(sink.WaitFor(root + "/there/early", kFsEventItemCreated | kFsEventItemIsFile));
  Sync(root + "/there");
}

// A folder made inside a watched folder that is then moved (itself, or a
// folder above it, once or twice) before the reader heard of the new one:
// its watch could not be added under the path it was made at. After the move
// it is watched where it is, it and what was put in it before count as
// created, and folders made in it later are watched too.
TEST_F(FsEventStreamTest, AFolderMadeInAFolderMovedBeforeItWasReadIsWatchedWhereItIs) {
  struct Case {
    std::vector<std::string> moves;  // from, to, from, to ... below the case's folder
    std::string made, now_at;
  };
  const Case cases[] = {
      {{"p", "q"}, "p/new", "q/new"},
      {{"a", "z"}, "a/b/new", "z/b/new"},
      {{"p", "q", "q", "r"}, "p/new", "r/new"},
  };
  const size_t count = sizeof cases / sizeof cases[0];
  for (size_t i = 0; i < count; i++) {
    const std::string at = root + "/c" + std::to_string(i);
    const std::string parent = cases[i].made.substr(0, cases[i].made.rfind('/'));
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    for (size_t slash = 0; slash != std::string::npos;) {
      slash = parent.find('/', slash + 1);
      ASSERT_EQ(mkdir((at + "/" + parent.substr(0, slash)).c_str(), 0755), 0);
    }
  }
  Start();
  stream.SetPausedForTest(true);
  for (size_t i = 0; i < count; i++) {
    const std::string at = root + "/c" + std::to_string(i) + "/";
    ASSERT_EQ(mkdir((at + cases[i].made).c_str(), 0755), 0);
    write_file(at + cases[i].made + "/early", "e");
    for (size_t m = 0; m + 1 < cases[i].moves.size(); m += 2)
      ASSERT_EQ(rename((at + cases[i].moves[m]).c_str(), (at + cases[i].moves[m + 1]).c_str()), 0);
  }
  stream.SetPausedForTest(false);
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(cases[i].made + " now at " + cases[i].now_at);
    const std::string now_at = root + "/c" + std::to_string(i) + "/" + cases[i].now_at;
    EXPECT_TRUE(sink.WaitFor(now_at, kFsEventItemCreated | kFsEventItemIsDir));
    EXPECT_TRUE(sink.WaitFor(now_at + "/early", kFsEventItemCreated | kFsEventItemIsFile));
    Sync(now_at);
    ASSERT_EQ(mkdir((now_at + "/later").c_str(), 0755), 0);
    Sync(now_at + "/later");
  }
}

TEST_F(FsEventStreamTest, ARootThatIsMovedOrDeletedReportsItself) {
  std::string other = dir / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(stream.AddRoot(other), 0);
  Start();
  ASSERT_EQ(rename(root.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_TRUE(sink.WaitFor(root, kFsEventRootChanged | kFsEventItemIsDir));
  ASSERT_EQ(rmdir(other.c_str()), 0);
  EXPECT_TRUE(sink.WaitFor(other, kFsEventRootChanged | kFsEventItemIsDir));
  // Nothing of the moved tree is watched any more.
  write_file(dir / "moved/late", "l");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);  // a new folder at the old place is not the root
  stream.RemoveRoot(other);
  EXPECT_EQ(stream.WatchCount(), 0u);
}

TEST_F(FsEventStreamTest, AnOverflowedQueueAsksForARescanAndTheTableIsRebuilt) {
  Start();
  stream.SetPausedForTest(true);
  // Each new file is at least two records; the system keeps 16384 by default.
  ASSERT_EQ(mkdir((root + "/burst").c_str(), 0755), 0);
  for (int i = 0; i < 9000; i++) write_file(root + "/f" + std::to_string(i), "");
  ASSERT_EQ(mkdir((root + "/burst/late").c_str(), 0755), 0);
  stream.SetPausedForTest(false);
  EXPECT_TRUE(sink.WaitFor(root, kFsEventMustScanSubDirs | kFsEventKernelDropped | kFsEventItemIsDir));
  // Folders made while events were lost are watched after the rebuild.
  Sync(root + "/burst/late");
}

TEST_F(FsEventStreamTest, FoldersBeyondTheWatchLimitAskForARescan) {
  for (const char* name : {"/a", "/b", "/c"}) ASSERT_EQ(mkdir((root + name).c_str(), 0755), 0);
  stream.SetWatchLimitForTest(2);
  Start();
  EXPECT_TRUE(stream.WatchLimitReached());
  EXPECT_EQ(stream.WatchCount(), 2u);
  int unwatched = 0;
  for (const FsEvent& e : sink.Take())
    if (e.flags == (kFsEventMustScanSubDirs | kFsEventUserDropped | kFsEventItemIsDir)) unwatched++;
  EXPECT_EQ(unwatched, 2);
}

TEST_F(FsEventStreamTest, NestedRootsKeepTheirWatchesWhenTheOuterOneGoes) {
  std::string inner = root + "/inner";
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/side").c_str(), 0755), 0);
  Start();
  ASSERT_EQ(stream.AddRoot(inner), 0);
  EXPECT_EQ(stream.AddRoot(inner), 0);  // registered once
  EXPECT_EQ(stream.GetRoots().size(), 2u);
  stream.RemoveRoot(root);
  EXPECT_EQ(stream.WatchCount(), 1u);
  Sync(inner);
  stream.RemoveRoot(inner);
  EXPECT_EQ(stream.WatchCount(), 0u);
  EXPECT_TRUE(stream.GetRoots().empty());
}
