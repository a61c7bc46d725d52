// The entry-job queue: one job at a time, by priority then arrival, the
// queue sizes in the set-up line, outdated jobs dropped before their set-up,
// jobs after shutdown refused; and the strategy factory refusing a folder it
// has no strategy for.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "files/EntryJob.h"
#include "files/FilesControllerStrategy.h"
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

TEST(FilesControllerStrategyChoice, NoStrategyForAKeyThatCannotSignIsAFolderError) {
  entry_test::ThisDevice device;
  Harness h;
  SyncFolderScanner::CreateInstance(qstring(h.storage.c_str()), false);
  auto family = entry_test::v3_family();
  h.key = family.ro;
  LogCapture log;
  auto c = h.MakeNew();
  CoreLock lock;
  EXPECT_EQ(c->GetStrategy(), nullptr);
  EXPECT_EQ(c->GetErrorCode(), SyncFilesController::kNoStrategyError);
  EXPECT_FALSE(c->OnFsEvent(h.Path("x").c_str(), true));
  EXPECT_EQ(log.Count("no files strategy for a plain folder whose key cannot sign (read-only folders are not "
                      "supported by this build)"),
            2);
  EXPECT_EQ(h.folder.Calls(), std::vector<std::string>{"error 204"});
  // Not watched: nothing of the folder reaches it.
  EXPECT_TRUE(SyncFolderScanner::ExistingInstance()->GetWatcher().GetPaths().empty());
}
