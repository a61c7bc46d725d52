// The entry-job queue: one job at a time, by priority then arrival, the
// queue sizes in the set-up line, outdated jobs dropped before their set-up,
// jobs after shutdown refused; and the strategy the factory gives each kind
// of key and selective mode, with placeholders on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "files/EntryJob.h"
#include "files/FilesControllerStrategy.h"
#include "files/SelectiveStrategies.h"
#include "files/WebSelectiveStrategies.h"
#include "foundation/codecs.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

using controller_test::Harness;

namespace {

struct Trace {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

// Completes at once; records its set-up and whether it was found outdated.
class TraceJob : public BaseEntryJob {
 public:
  TraceJob(Trace* trace, std::string name, uint32_t priority, SyncFileEntry* entry = nullptr)
      : BaseEntryJob(entry), trace_(trace), name_(std::move(name)), priority_(priority) {}
  const char* GetName() const override { return name_.c_str(); }
  uint32_t GetPriority() const override { return priority_; }
  int32_t Setup(SyncFilesController*) override {
    trace_->Add("setup " + name_);
    return kEntryJobComplete;
  }
  void OnOutdated(SyncFilesController*) override { trace_->Add("outdated " + name_); }

 private:
  Trace* trace_;
  std::string name_;
  uint32_t priority_;
};

// A job with disk work at a path; `overlaps` as a post-download job does,
// or as `kind` says.
class DiskJob : public BaseEntryJob {
 public:
  DiskJob(Trace* trace, std::string name, const char* path, bool overlaps)
      : DiskJob(trace, std::move(name), path, overlaps ? Overlap::kTransferWork : Overlap::kAlone) {}
  DiskJob(Trace* trace, std::string name, const char* path, Overlap kind)
      : trace_(trace), name_(std::move(name)), kind_(kind) {
    path_ = path;
  }
  const char* GetName() const override { return name_.c_str(); }
  uint32_t GetPriority() const override { return 2; }
  Overlap OverlapKind() const override { return kind_; }
  int32_t Setup(SyncFilesController*) override {
    trace_->Add("setup " + name_);
    return kEntryJobPerform;
  }
  void Complete(SyncFilesController*) override { trace_->Add("complete " + name_); }

 private:
  Trace* trace_;
  std::string name_;
  Overlap kind_;
};

// A started controller over an empty folder, a trace of its jobs and the log.
class FilesControllerQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Start();
    c = h.MakeNew();
  }
  entry_test::ThisDevice device;
  Harness h;
  std::shared_ptr<SyncFilesController> c;
  Trace trace;
  LogCapture log;
};

}  // namespace

TEST_F(FilesControllerQueue, OneJobAtATimeByPriorityThenArrival) {
  {
    CoreLock lock;
    c->QueueJob(new TraceJob(&trace, "running", 1));
    // Queued while "running" is the current job.
    c->QueueJob(new TraceJob(&trace, "A", 1));
    c->QueueJob(new TraceJob(&trace, "B", 0));
    c->QueueJob(new TraceJob(&trace, "C", 2));
    c->QueueJob(new TraceJob(&trace, "A2", 1));
    c->QueueJob(new TraceJob(&trace, "A3", 1));
    EXPECT_EQ(trace.Take(), std::vector<std::string>{"setup running"});
  }
  // Each job's successor starts one sync-thread turn after it ended.
  for (int i = 0; i < 5; i++) h.Barrier();
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"setup C", "setup A", "setup A2", "setup A3", "setup B"}));
  // The counts of priority 2, 1, 0 when C started, the job itself included.
  EXPECT_EQ(log.Count("Setup entry job \"C\" for path \"\", next state is \"COMPLETE\", queue size 1 3 1 "), 1);
  // Priority 0 writes no queue line.
  EXPECT_EQ(log.Count("Setup entry job \"B\""), 0);
}

// Post-download work of unrelated files overlaps; a job of a related path
// waits for the one it relates to, any other job runs alone, and nothing
// starts before a job queued ahead of it.
TEST_F(FilesControllerQueue, PostDownloadJobsOfUnrelatedPathsOverlapEverythingElseRunsAlone) {
  {
    CoreLock lock;
    c->QueueJob(new TraceJob(&trace, "running", 1));
    c->QueueJob(new DiskJob(&trace, "a", "d/a", true));
    c->QueueJob(new DiskJob(&trace, "b", "d/b", true));
    c->QueueJob(new DiskJob(&trace, "inside-a", "d/a/s", true));
    c->QueueJob(new DiskJob(&trace, "alone", "x", false));
    c->QueueJob(new DiskJob(&trace, "after", "y", true));
  }
  h.Idle(c.get());
  const std::vector<std::string> t = trace.Take();
  auto at = [&](const std::string& e) {
    auto it = std::find(t.begin(), t.end(), e);
    EXPECT_NE(it, t.end()) << e;
    return it - t.begin();
  };
  ASSERT_EQ(t.size(), 11u);
  EXPECT_LT(at("setup b"), at("complete a")) << "unrelated files overlap";
  EXPECT_GT(at("setup inside-a"), at("complete a")) << "a path below waits";
  for (const char* before : {"complete a", "complete b", "complete inside-a"})
    EXPECT_GT(at("setup alone"), at(before)) << before;
  EXPECT_GT(at("setup after"), at("complete alone")) << "nothing overtakes a job that waits";
}

// Two paths are related when one is the other or lies below it; a shared
// beginning of a name does not make them related.
TEST_F(FilesControllerQueue, OverlapFollowsPathComponentsNotTextPrefixes) {
  const struct {
    const char* first;
    const char* second;
    bool overlap;
  } cases[] = {
      {"a/b", "a/bc", true}, {"a/bc", "a/b", true}, {"a", "ab/c", true}, {"a", "a/b", false},
      {"a/b", "a", false},   {"a/b", "a/b", false}, {"", "a", false},    {"a/b", "a/c", true},
  };
  for (const auto& k : cases) {
    {
      CoreLock lock;
      c->QueueJob(new TraceJob(&trace, "running", 1));
      c->QueueJob(new DiskJob(&trace, "first", k.first, true));
      c->QueueJob(new DiskJob(&trace, "second", k.second, true));
    }
    h.Idle(c.get());
    const std::vector<std::string> t = trace.Take();
    const auto setup_second = std::find(t.begin(), t.end(), "setup second");
    const auto complete_first = std::find(t.begin(), t.end(), "complete first");
    ASSERT_TRUE(setup_second != t.end() && complete_first != t.end()) << k.first << " " << k.second;
    EXPECT_EQ(setup_second < complete_first, k.overlap) << "\"" << k.first << "\" and \"" << k.second << "\"";
  }
}

// Looks at local paths (checks, new-entry jobs) run beside each other when
// their paths are unrelated, never beside transfer work or a job that runs
// alone.
TEST_F(FilesControllerQueue, LooksAtUnrelatedPathsOverlapOnlyEachOther) {
  using Overlap = BaseEntryJob::Overlap;
  const struct {
    Overlap first_kind;
    const char* first;
    Overlap second_kind;
    const char* second;
    bool overlap;
  } cases[] = {
      {Overlap::kLocalLook, "d/a", Overlap::kLocalLook, "d/b", true},
      {Overlap::kLocalLook, "d", Overlap::kLocalLook, "d/b", false},
      {Overlap::kLocalLook, "d/a", Overlap::kTransferWork, "d/b", false},
      {Overlap::kTransferWork, "d/a", Overlap::kLocalLook, "d/b", false},
      {Overlap::kLocalLook, "d/a", Overlap::kAlone, "d/b", false},
  };
  for (const auto& k : cases) {
    {
      CoreLock lock;
      c->QueueJob(new TraceJob(&trace, "running", 1));
      c->QueueJob(new DiskJob(&trace, "first", k.first, k.first_kind));
      c->QueueJob(new DiskJob(&trace, "second", k.second, k.second_kind));
    }
    h.Idle(c.get());
    const std::vector<std::string> t = trace.Take();
    const auto setup_second = std::find(t.begin(), t.end(), "setup second");
    const auto complete_first = std::find(t.begin(), t.end(), "complete first");
    ASSERT_TRUE(setup_second != t.end() && complete_first != t.end()) << k.first << " " << k.second;
    EXPECT_EQ(setup_second < complete_first, k.overlap)
        << "\"" << k.first << "\" " << static_cast<int>(k.first_kind) << ", \"" << k.second << "\" "
        << static_cast<int>(k.second_kind);
  }
}

TEST_F(FilesControllerQueue, JobsWhoseEntryChangedAreDroppedBeforeTheirSetUp) {
  {
    CoreLock lock;
    SyncFileEntry folder(*h.key, entry_test::path_of({"d"}), qstring(h.root.c_str()), SyncFileEntry::kFolder);
    SyncFileEntry* d = c->GetStrategy()->AddLocalEntry(&folder);
    ASSERT_NE(d, nullptr);
    c->QueueJob(new TraceJob(&trace, "first", 1));
    c->QueueJob(new TraceJob(&trace, "changed", 1, d));
    c->QueueJob(new TraceJob(&trace, "changed-0", 0, d));
    c->QueueJob(new TraceJob(&trace, "also-changed", 1, d));
    // The entry gets a new version: references made before no longer hold.
    d->SetTime(d->GetTime() + 5);
    c->QueueJob(new TraceJob(&trace, "after", 1, d));
  }
  for (int i = 0; i < 5; i++) h.Barrier();
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"setup first", "outdated changed", "outdated also-changed",
                                                    "setup after", "outdated changed-0"}));
  EXPECT_EQ(log.Count("Entry job \"changed\" for path \"d\" is outdated, skip"), 1);
  EXPECT_EQ(log.Count("Entry job \"changed-0\""), 0);
}

TEST_F(FilesControllerQueue, AfterShutdownJobsAreRefusedAndTheFolderHearsNothing) {
  c->Shutdown();
  {
    CoreLock lock;
    c->QueueJob(new TraceJob(&trace, "late", 2));
    EXPECT_EQ(c->GetListener(), FilesControllerListenerStub::Instance());
  }
  h.Barrier();
  EXPECT_TRUE(trace.Take().empty());
  EXPECT_EQ(log.Count("Won't process entry jobs anymore, I'm about to shutdown"), 1);
}

// Keys that can sign (third- and second-generation read-write) get the
// read-write strategy; every other key, first-generation read-write keys
// included (they carry no key pair), gets the read-only one. A selective
// folder gets the selective form of its key's strategy: with placeholders,
// or the web-selective one when the "enable_placeholders" setting is off.
TEST(FilesControllerStrategyChoice, TheKeySelectiveModeAndPlaceholdersSettingPickTheClass) {
  entry_test::ThisDevice device;
  Harness h;
  SyncFolderScanner::CreateInstance(qstring(h.storage.c_str()), false);
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::string v1 = std::string(base32_encode(raw, 20));
  auto secret_of = [](const std::string& text) { return CreateUnmanagedFolderKey(text.c_str())->GetSecret(); };
  auto key = [](const qstring& text) { return CreateUnmanagedFolderKey(text.c_str()); };
  auto v3 = entry_test::v3_family();
  // A custom first-generation secret (Base64 of 42 bytes): its read-only
  // text is the "RONLY" form.
  const std::string custom(56, 'Q');
  struct Row {
    const char* name;
    std::shared_ptr<FolderKey> key;
    bool selective;
    int32_t access;
    bool placeholders = true;  // the "enable_placeholders" setting
    const char* kind = "plain";
  } rows[] = {
      {"D", v3.rw, false, 0},
      {"A", entry_test::v2_key(), false, 0},
      {"E", v3.ro, false, 1},
      {"B", key(entry_test::v2_key()->GetSecret()->GetReadOnlyText()), false, 1},
      {"R", key(secret_of(v1)->GetReadOnlyText()), false, 1},
      {"RONLY", key(secret_of(custom)->GetReadOnlyText()), false, 1},
      {"F", v3.enc, false, 1},
      {"first-generation read-write", key(v1.c_str()), false, 1},
      {"D placeholders off", v3.rw, false, 0, false},
      {"E placeholders off", v3.ro, false, 1, false},
      {"selective D", v3.rw, true, 0, true, "placeholders"},
      {"selective E", v3.ro, true, 1, true, "placeholders"},
      {"selective D placeholders off", v3.rw, true, 0, false, "web"},
      {"selective E placeholders off", v3.ro, true, 1, false, "web"},
  };
  const bool saved_placeholders = g_settings.enable_placeholders;
  int n = 0;
  for (const Row& row : rows) {
    ASSERT_TRUE(row.key && row.key->IsValid()) << row.name;
    std::string root = h.dir / ("row" + std::to_string(n++));
    mkdir(root.c_str(), 0755);
    h.folder.Clear();
    LogCapture log;
    auto c = SyncFilesController::Create(SyncFilesController::kPlainController);
    h.controllers.push_back(c);
    g_settings.enable_placeholders = row.placeholders;
    CoreLock lock;
    c->Init(root.c_str(), row.key, false, row.selective, &h.folder, h.journal);
    ASSERT_NE(c->GetStrategy(), nullptr) << row.name;
    FilesControllerStrategy* s = c->GetStrategy().get();
    EXPECT_EQ(s->GetAccessMode(), row.access) << row.name;
    std::string kind = "plain";
    if (dynamic_cast<SelectiveReadWriteStrategy*>(s) || dynamic_cast<SelectiveReadOnlyStrategy*>(s))
      kind = "placeholders";
    if (dynamic_cast<WebSelectiveRWStrategy*>(s) || dynamic_cast<WebSelectiveROStrategy*>(s)) kind = "web";
    EXPECT_EQ(kind, row.kind) << row.name;
    EXPECT_EQ(s->IsSelective(), row.selective) << row.name;
    EXPECT_EQ(s->UsesPlaceholders(), kind == "placeholders") << row.name;
    EXPECT_EQ(s->CreatesUnselectedEntries(), kind != "web") << row.name;
    // Placeholder files are ignored except where they stand for files.
    EXPECT_EQ(c->GetIgnoreList().Matches("a.txt.qvsd"), kind != "placeholders") << row.name;
    EXPECT_EQ(c->GetErrorCode(), 0) << row.name;
    EXPECT_EQ(c->GetControllerType(), row.access) << row.name;
    EXPECT_TRUE(h.folder.Calls().empty()) << row.name;
  }
  g_settings.enable_placeholders = saved_placeholders;
  EXPECT_EQ(SyncFolderScanner::ExistingInstance()->GetWatcher().GetPaths().size(), std::size(rows));
}
