// The watcher's batches: how records become change, attribute and rename
// calls (the adjacent halves of a move paired by what is on disk and their
// move id, also across batches), and a real move in a watched folder
// reported as one rename, a move out and a move in as two changes.
#include "files/SyncFolderNotify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvlog.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr uint32_t kFile = kFsEventItemIsFile;
constexpr uint32_t kDir = kFsEventItemIsDir;
constexpr uint32_t kRenamed = kFsEventItemRenamed;

// Records the calls as "change a", "attr a", "rename a -> b", "rescan a",
// with the paths relative to the test folder.
class Recorder : public SyncFolderNotifyCallback {
 public:
  explicit Recorder(std::string base) : base_(std::move(base)) {}
  void OnNotifyFileChange(const qstring& path) override { Add("change " + Rel(path)); }
  void OnNotifyAttrChange(const qstring& path) override { Add("attr " + Rel(path)); }
  void OnNotifyFileRename(const qstring& from, const qstring& to) override {
    Add("rename " + Rel(from) + " -> " + Rel(to));
  }
  bool IsPathIgnored(const qstring&) override { return false; }
  // Names ending in ".tmp" stand for the folders' own temporary names.
  bool IgnoresChangesAt(const qstring& path) override {
    std::string p(path.c_str());
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".tmp") == 0;
  }
  void BeginEvents() override { depth++; }
  void EndEvents() override { depth--; }
  void OnNotifyMustRescan(const qstring& path) override { Add("rescan " + Rel(path)); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  bool WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& c : calls_)
        if (c == call) return true;
      return false;
    });
  }
  std::atomic<int> depth{0};

 private:
  std::string Rel(const qstring& path) const {
    std::string p(path.c_str());
    if (p == base_) return "";
    return p.compare(0, base_.size() + 1, base_ + "/") == 0 ? p.substr(base_.size() + 1) : p;
  }
  void Add(std::string call) {
    EXPECT_EQ(depth, 1) << "outside a batch: " << call;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::string base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace

TEST(SyncFolderNotify, BatchesBecomeChangeAttributeAndRenameCalls) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const char* name : {"b", "d", "new", "over"}) write_file(dir / name, "x");
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  std::string root = dir.path();

  // Each case: batches of (name, flags), then the calls they give. A name
  // that exists in the folder is "there"; a, gone, old are not.
  struct Record {
    const char* name;
    uint32_t flags;
    uint32_t move = 0;  // the move id; 0: unknown
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Record>> batches;
    std::vector<std::string> calls;
  } cases[] = {
      {"a move inside the folder", {{{"a", kRenamed | kFile}, {"b", kRenamed | kFile}}}, {"rename a -> b"}},
      {"the two halves in different batches",
       {{{"a", kRenamed | kFile}}, {{"b", kRenamed | kFile}}},
       {"rename a -> b"}},
      {"a move out: told at the next (empty) batch", {{{"a", kRenamed | kFile}}, {}}, {"change a"}},
      {"two moves out in a row",
       {{{"a", kRenamed | kFile}, {"gone", kRenamed | kFile}}, {}},
       {"change a", "change gone"}},
      {"a rename over a file (more than renamed)",
       {{{"old", kRenamed | kFile}, {"over", kRenamed | kFsEventItemModified | kFile}}},
       {"change old", "change over"}},
      {"a moved-in item without a first half", {{{"new", kRenamed | kFile}}}, {"change new"}},
      {"the halves of one move, by id",
       {{{"a", kRenamed | kFile, 7}}, {{"b", kRenamed | kFile, 7}}},
       {"rename a -> b"}},
      {"a move out, then a move in of another move",
       {{{"a", kRenamed | kFile, 7}, {"new", kRenamed | kFile, 8}}},
       {"change a", "change new"}},
      {"the same across two batches",
       {{{"a", kRenamed | kFile, 7}}, {{"new", kRenamed | kFile, 8}}},
       {"change a", "change new"}},
      {"a move out, another record, then a move in: not adjacent",
       {{{"a", kRenamed | kFile}, {"d", kFsEventItemModified | kFile}, {"new", kRenamed | kFile}}},
       {"change a", "change d", "change new"}},
      {"a folder moved inside", {{{"a", kRenamed | kDir}, {"folder", kRenamed | kDir}}}, {"rename a -> folder"}},
      {"plain changes; an attribute only of what is there",
       {{{"d", kFsEventItemModified | kFsEventItemXattrMod | kFile},
         {"gone", kFsEventItemRemoved | kFsEventItemXattrMod | kFile}}},
       {"change d", "attr d", "change gone"}},
      {"the root moved away", {{{"", kFsEventRootChanged | kDir}}}, {"rename  -> "}},
      {"lost events", {{{"", kFsEventMustScanSubDirs | kFsEventKernelDropped | kDir}}}, {"rescan "}},
      {"changes of an ignored name are dropped; its move to a file still comes",
       {{{"t.tmp", kFsEventItemCreated | kFile},
         {"t.tmp", kFsEventItemModified | kFile},
         {"t.tmp", kFsEventItemInodeMetaMod | kFsEventItemXattrMod | kFile},
         {"t.tmp", kRenamed | kFile},
         {"b", kRenamed | kFile}}},
       {"rename t.tmp -> b"}},
      {"a record without a kind is dropped", {{{"d", kFsEventItemModified}}}, {}},
  };
  for (const Case& c : cases) {
    Recorder recorder(root);
    SyncFolderNotify notify(&recorder, false);
    uint64_t asserts = assert_failed_count();
    for (const auto& batch : c.batches) {
      std::vector<FsEvent> events;
      for (const Record& r : batch) events.push_back({*r.name ? root + "/" + r.name : root, r.flags, r.move});
      notify.OnFsEvents(events);
      notify.ProcessQueue();
    }
    EXPECT_EQ(recorder.Take(), c.calls) << c.what;
    EXPECT_EQ(recorder.depth, 0) << c.what;
    bool kindless = c.calls.empty();
    EXPECT_EQ(assert_failed_count() - asserts, kindless ? 1u : 0u) << c.what;
  }
}

TEST(SyncFolderNotify, FlagNamesFollowBitOrder) {
  EXPECT_EQ(SyncFolderNotify::FlagNames(kFsEventItemIsFile | kFsEventItemCreated).c_str(),
            std::string("kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemIsFile"));
  EXPECT_EQ(SyncFolderNotify::FlagNames(0), qstring());
}

TEST(SyncFolderNotify, AMoveInAWatchedFolderIsOneRename) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string root = dir / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  write_file(root + "/a", "a");
  Recorder recorder(root);
  SyncFolderNotify notify(&recorder);
  notify.AddPath(root.c_str());
  notify.AddPath(root.c_str());  // already watched: the same stream, one root
  ASSERT_NE(notify.stream(), nullptr);
  EXPECT_EQ(notify.stream()->GetRoots().size(), 1u);
  EXPECT_EQ(notify.GetPaths().size(), 1u);

  ASSERT_EQ(rename((root + "/a").c_str(), (root + "/b").c_str()), 0);
  EXPECT_TRUE(recorder.WaitFor("rename a -> b"));

  // A file moved out and another moved in right after it are two changes:
  // the moved-in file is new content, not the moved-out one renamed.
  write_file(dir / "outside", "c");
  ASSERT_EQ(rename((root + "/b").c_str(), (dir / "gone").c_str()), 0);
  ASSERT_EQ(rename((dir / "outside").c_str(), (root + "/c").c_str()), 0);
  EXPECT_TRUE(recorder.WaitFor("change c"));
  EXPECT_TRUE(recorder.WaitFor("change b"));
  for (const std::string& call : recorder.Take()) EXPECT_EQ(call.find("rename b"), std::string::npos) << call;
  notify.RemovePath(root.c_str());
  EXPECT_EQ(notify.stream(), nullptr);
}
