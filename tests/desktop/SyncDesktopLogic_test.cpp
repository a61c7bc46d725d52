// The desktop logic over a recording core: actions queued before the core is
// up and run once after it, the results of selecting a file, the download
// tasks (opened in time, else a notification; keyed by folder and path, so an
// entry replaced at the same address fires nothing), and the lock order under
// a stress of queued actions, selections and completions.
#include "desktop/SyncDesktopLogic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EventNotifications/SyncNotification.h"
#include "foundation/Clock.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"

namespace {

// A core of folder 41 ("/s", selective) whose entries are the paths a test
// names; the user's side is recorded as lines.
class RecordingCore : public DesktopLogicCore {
 public:
  // Reads the atomic flag that the tests clear to make the logic queue actions instead of running
  // them, and set again before RunPendingTasks.
  bool IsReady() override { return ready; }
  // A path outside "/s/" gives 404 and "/s/missing" gives 405. Any other path becomes an entry of
  // folder 41 whose relative path is what follows "/s/", so "/s/a.txt" resolves to relative
  // "a.txt". The resolve line is recorded first, even when resolving fails.
  int32_t ResolveEntry(const qstring& path, DesktopEntry* out) override {
    Note("resolve " + std::string(path.c_str()));
    std::string p = path.c_str();
    // An rfind starting at position 0 can only match at the start, so this is a prefix test.
    if (p.rfind("/s/", 0) != 0) return 404;
    if (p == "/s/missing") return 405;
    *out = Entry(p.substr(3));
    return 0;
  }
  // Ignores the folder id and returns whatever state the test set. The rows below treat the flags
  // as enabled, paused and selective, in that order.
  DesktopFolderState FolderState(uint64_t) override { return state; }
  // A false return is the row "refused by the strategy": the logic then returns 405 and records
  // nothing after the select line.
  bool SelectForDownload(const DesktopEntry& entry) override {
    Note("select " + std::string(entry.relative.c_str()));
    return select_ok;
  }
  void RemoveFromDevice(const DesktopEntry& entry, bool completely) override {
    Note(std::string(completely ? "remove all " : "remove ") + entry.relative.c_str());
  }
  void CancelDownload(const DesktopEntry& entry) override { Note("cancel " + std::string(entry.relative.c_str())); }
  // False models no peer holding the file; the tests expect error 406 after the follow line.
  bool AnyPeerCanProvide(const DesktopEntry&) override { return peer; }
  void FollowFolder(uint64_t id, SyncCoreListener*) override { Note("follow " + std::to_string(id)); }
  // Holds the same mutex as Note because completions arrive on a core thread. The folder's address
  // becomes its id, so kFolder41 maps to 41 and kFolder42 to 42. The relative path is whatever
  // `addresses` holds for the entry now; operator[] yields an empty path for an address never
  // assigned.
  bool Identify(SyncFileEntry* entry, SyncFolder* folder, DesktopEntry* out) override {
    std::lock_guard<std::mutex> lock(m);
    if (!folder) return false;
    out->folder_id = reinterpret_cast<uintptr_t>(folder);
    if (entry) out->relative = addresses[entry].c_str();
    return true;
  }
  // Only "/not-a-folder" and the paths in `files` are not folders, so "/elsewhere", "/t" and
  // "/home/me/Music" all count as folders.
  bool IsDirectory(const qstring& path) override {
    const std::string p = path.c_str();
    return p != "/not-a-folder" && files.count(p) == 0;
  }
  bool IsFile(const qstring& path) override { return files.count(path.c_str()) != 0; }
  // "/s" is the only synced folder. Any other path returns false, which the tests expect to lead
  // to a share path event. The caller's read_only overrides the copied value.
  bool FindShareFolder(const qstring& path, bool read_only, DesktopShareFolder* out) override {
    if (std::string(path.c_str()) != "/s") return false;
    *out = share;
    out->read_only = read_only;
    return true;
  }
  // A queued share is told at once with id 0 and result 402, which gives the line "new share 0
  // 402".
  void TellNewShare(uint64_t id, int32_t result, bool) override {
    Note("new share " + std::to_string(id) + " " + std::to_string(result));
  }
  void TellLinkShare(int32_t result) override { Note("link share " + std::to_string(result)); }
  // The line format is "error code folder|file", so "error 410 |/x/a.txt" means no folder was
  // known.
  void ShowErrorWindow(int32_t code, const qstring& folder, const qstring& file) override {
    Note("error " + std::to_string(code) + " " + folder.c_str() + "|" + file.c_str());
  }
  void OpenShareWindow(uint64_t id) override { Note("share window " + std::to_string(id)); }
  void SendSharePathEvent(const qstring& path) override { Note("share path " + std::string(path.c_str())); }
  void OpenLinkInUI(const qstring& link) override { Note("link " + std::string(link.c_str())); }
  // The line format is "notify category: text [argument]". The tests match the category, text and
  // argument exactly.
  void Notify(const std::shared_ptr<SyncNotification>& n) override {
    Note("notify " + std::string(n->category().c_str()) + ": " + n->text().c_str() + " [" + n->argument().c_str() +
         "]");
  }
  void OpenFile(const qstring& path) override { Note("open " + std::string(path.c_str())); }
  void CopyText(const qstring& text) override { Note("copy " + std::string(text.c_str())); }
  void ReportFileAction(const char* action) override { Note("stat " + std::string(action)); }

  // Builds the entry that ResolveEntry returns: Entry("a.txt") gives folder 41, folder_path "/s",
  // full_path "/s/a.txt" and name "a.txt".
  static DesktopEntry Entry(const std::string& relative) {
    DesktopEntry e;
    e.folder_id = 41;
    e.folder_path = "/s";
    e.relative = relative.c_str();
    e.full_path = ("/s/" + relative).c_str();
    e.name = relative.c_str();
    return e;
  }
  // Locked because the stress test calls the core from three threads. With `recording` off, lines
  // are dropped so thousands of calls do not pile up.
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    if (recording) lines.push_back(line);
  }
  // Swaps the lines out, so each expectation sees only what happened since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  // Atomic because IsReady may be read on whichever thread the logic runs an action on.
  std::atomic<bool> ready{true};
  // By default the folder is enabled, not paused and selective, the same as the `normal` state in
  // SelectingAFile.
  DesktopFolderState state{true, false, true};
  bool select_ok = true;
  bool peer = true;
  DesktopShareFolder share;
  // The tests reassign an address to model a freed entry whose address is reused by another entry.
  std::map<SyncFileEntry*, std::string> addresses;  // what an entry address names now
  std::set<std::string> files;  // existing plain files; any other path but "/not-a-folder" is a folder
  std::mutex m;
  bool recording = true;
  std::vector<std::string> lines;
};

// Stand-ins for the core's objects: only their addresses are used.
SyncFolder* const kFolder41 = reinterpret_cast<SyncFolder*>(uintptr_t{41});
// Through Identify these addresses become folder ids 41 and 42. Only 41 matches the folder of
// entries resolved under "/s".
SyncFolder* const kFolder42 = reinterpret_cast<SyncFolder*>(uintptr_t{42});
SyncFileEntry* const kEntryAddress = reinterpret_cast<SyncFileEntry*>(uintptr_t{0x1000});

using Lines = std::vector<std::string>;

}  // namespace

TEST(SyncDesktopLogic, ActionsBeforeTheCoreIsUpRunOnceAfterIt) {
  RecordingCore core;
  SyncDesktopLogic logic(&core);
  // Readiness is cleared after construction, so the next five actions all find the core down.
  core.ready = false;
  core.share.folder_id = 41;
  // While queued, a share and a link are still answered right away with result 402, giving id 0
  // for the share. The other three actions record nothing until the queue runs.
  EXPECT_EQ(logic.ShareFolder("/s", false, false), SyncDesktopLogic::kQueued);
  EXPECT_EQ(logic.OpenUrl("qvsync://link"), SyncDesktopLogic::kQueued);
  EXPECT_EQ(logic.SelectiveSyncPath("/s/a.txt", false), SyncDesktopLogic::kQueued);
  EXPECT_EQ(logic.RemoveSyncFile("/s/b.txt", true), SyncDesktopLogic::kQueued);
  EXPECT_EQ(logic.StopDownloadingFile("/s/c.txt"), SyncDesktopLogic::kQueued);
  EXPECT_EQ(core.Take(), (Lines{"new share 0 402", "link share 402"})) << "nothing else happens yet";
  EXPECT_EQ(logic.pending_count(), 5u);

  core.ready = true;
  // True because tasks ran. They run in the order they were queued, and each file action ends with
  // a stat line naming it.
  EXPECT_TRUE(logic.RunPendingTasks());
  EXPECT_EQ(core.Take(), (Lines{"new share 41 0", "share window 41", "link qvsync://link", "resolve /s/a.txt",
                                "select a.txt", "follow 41", "stat select", "resolve /s/b.txt", "remove all b.txt",
                                "stat remove all", "resolve /s/c.txt", "cancel c.txt", "stat cancel"}));
  // The queue was emptied by the first run, so a second run finds nothing and returns false.
  EXPECT_FALSE(logic.RunPendingTasks()) << "each ran once";
  EXPECT_TRUE(core.Take().empty());

  // Once the queue has run, an action runs at once even if it still found
  // the core not ready (it came between the state load and the queue's run).
  core.ready = false;
  // The queue has already been drained once, so the action runs now and returns kOk rather than
  // kQueued.
  EXPECT_EQ(logic.StopDownloadingFile("/s/d.txt"), SyncDesktopLogic::kOk);
  EXPECT_EQ(logic.pending_count(), 0u);
}

// One logic serves every row, and the share description is rebuilt each time, so no row inherits
// another's refusal or key.
TEST(SyncDesktopLogic, SharingAPath) {
  RecordingCore core;
  SyncDesktopLogic logic(&core);
  struct Row {
    const char* what;
    const char* path;
    int32_t refusal;
    bool secret_key;
    bool copy_key;
    int32_t result;
    Lines lines;
  };
  // A refusal from the share folder becomes the result and is told before the error window. A
  // non-folder shows its error before the share is told. The key is copied only when both
  // secret_key and copy_key are set, and then a notification replaces the share window.
  const Row rows[] = {
      {"not a folder", "/not-a-folder", 0, false, false, 401, {"error 401 /not-a-folder|", "new share 0 401"}},
      {"a folder that is not synced", "/elsewhere", 0, false, false, 0, {"share path /elsewhere"}},
      {"a pending folder", "/s", 403, false, false, 403, {"new share 0 403", "error 403 /s|"}},
      {"a managed folder of another owner", "/s", 5, false, true, 5, {"new share 0 5", "error 5 /s|"}},
      {"the share window", "/s", 0, true, false, 0, {"new share 41 0", "share window 41"}},
      {"a managed key is never copied", "/s", 0, false, true, 0, {"new share 41 0", "share window 41"}},
      {"the key copied",
       "/s",
       0,
       true,
       true,
       0,
       {"new share 41 0", "copy KEY", "notify Offer: \"Docs\" - Read & Write []"}},
  };
  for (const Row& row : rows) {
    core.share = DesktopShareFolder();
    core.share.folder_id = 41;
    core.share.refusal = row.refusal;
    core.share.secret_key = row.secret_key;
    core.share.key_text = "KEY";
    core.share.name = "Docs";
    // The share is not read-only.
    EXPECT_EQ(logic.ShareFolder(row.path, row.copy_key, false), row.result) << row.what;
    EXPECT_EQ(core.Take(), row.lines) << row.what;
  }
}

// Paths handed to the program: to share (one folder alone), opened with it
// (a folder shared, a placeholder file selected and opened on arrival,
// anything else left), and added to sync (each selected).
TEST(SyncDesktopLogic, PathsToShareOpenOrAdd) {
  // The ".qvs" and ".qvsd" files are placeholders that get selected, while "/s/b.txt" is a plain
  // file that opening refuses with 401.
  RecordingCore core;
  core.files = {"/s/a.txt.qvs", "/s/b.txt", "/s/c.pdf.qvsd"};
  core.share.folder_id = 41;
  struct Row {
    const char* what;
    std::function<int32_t(SyncDesktopLogic&)> act;
    int32_t result;
    Lines lines;
  };
  const Row rows[] = {
      {"share one folder",
       [](SyncDesktopLogic& l) { return l.SharePaths({"/s"}); },
       0,
       {"new share 41 0", "share window 41"}},
      {"share a folder that is not synced",
       [](SyncDesktopLogic& l) { return l.SharePaths({"/home/me/Music"}); },
       0,
       {"share path /home/me/Music"}},
      {"share two folders",
       [](SyncDesktopLogic& l) {
         // Two folders are refused with 400, and the error window has neither a folder nor a file.
         return l.SharePaths({"/s", "/t"});
       },
       400,
       {"error 400 |"}},
      {"share a folder and a file",
       [](SyncDesktopLogic& l) {
         // A folder mixed with a file is also refused with 400.
         return l.SharePaths({"/s/b.txt", "/t"});
       },
       400,
       {"error 400 |"}},
      {"share files only",
       [](SyncDesktopLogic& l) {
         // With no folder among the paths, the result is 401 and nothing is shown, the same as for
         // an empty list.
         return l.SharePaths({"/s/b.txt", "/not-a-folder"});
       },
       401,
       {}},
      {"share nothing", [](SyncDesktopLogic& l) { return l.SharePaths({}); }, 401, {}},
      {"open a folder", [](SyncDesktopLogic& l) { return l.OpenPath("/s"); }, 0, {"new share 41 0", "share window 41"}},
      {"open a placeholder",
       [](SyncDesktopLogic& l) { return l.OpenPath("/s/a.txt.qvs"); },
       0,
       {"resolve /s/a.txt.qvs", "select a.txt.qvs", "follow 41", "stat select"}},
      {"open a typed placeholder",
       [](SyncDesktopLogic& l) { return l.OpenPath("/s/c.pdf.qvsd"); },
       0,
       {"resolve /s/c.pdf.qvsd", "select c.pdf.qvsd", "follow 41", "stat select"}},
      {"open a plain file", [](SyncDesktopLogic& l) { return l.OpenPath("/s/b.txt"); }, 401, {}},
      {"open what does not exist", [](SyncDesktopLogic& l) { return l.OpenPath("/not-a-folder"); }, 401, {}},
      {"add to sync",
       [](SyncDesktopLogic& l) {
         // Each path is selected in turn. "/x/b" lies outside "/s/", so it fails as
         // SelectiveSyncPath would, with error 410. The lambda returns 0 only to fit the row's
         // shape.
         l.AddPathsToSync({"/s/a.txt.qvs", "/x/b"});
         return 0;
       },
       0,
       {"resolve /s/a.txt.qvs", "select a.txt.qvs", "follow 41", "stat select", "resolve /x/b", "error 410 |/x/b"}},
  };
  for (const Row& row : rows) {
    // A fresh logic per row, but the same core, so `files` and `share` carry over between rows.
    SyncDesktopLogic logic(&core);
    EXPECT_EQ(row.act(logic), row.result) << row.what;
    EXPECT_EQ(core.Take(), row.lines) << row.what;
  }
}

// Each row gets a fresh core and logic, so a task or state from one row cannot affect the next.
TEST(SyncDesktopLogic, SelectingAFile) {
  struct Row {
    const char* what;
    const char* path;
    DesktopFolderState state;
    bool select_ok;
    bool peer;
    int32_t result;
    Lines lines;
  };
  const DesktopFolderState normal{true, false, true};
  // A disabled folder returns 2 while its window shows 407, and nothing is selected. A paused or
  // non-selective folder shows 408 or 409 but is still selected, and that code is returned. A
  // missing peer returns 406 after the follow line, and the stat line still comes last.
  const Row rows[] = {
      {"selected", "/s/a.txt", normal, true, true, 0, {"resolve /s/a.txt", "select a.txt", "follow 41", "stat select"}},
      {"outside every folder", "/x/a.txt", normal, true, true, 410, {"resolve /x/a.txt", "error 410 |/x/a.txt"}},
      {"no entry", "/s/missing", normal, true, true, 410, {"resolve /s/missing", "error 410 |/s/missing"}},
      {"a disabled folder",
       "/s/a.txt",
       {false, false, true},
       true,
       true,
       2,
       {"resolve /s/a.txt", "error 407 /s|/s/a.txt"}},
      {"a paused folder: still selected",
       "/s/a.txt",
       {true, true, true},
       true,
       true,
       408,
       {"resolve /s/a.txt", "error 408 /s|/s/a.txt", "select a.txt", "follow 41", "stat select"}},
      {"not selective: still selected",
       "/s/a.txt",
       {true, false, false},
       true,
       true,
       409,
       {"resolve /s/a.txt", "error 409 /s|/s/a.txt", "select a.txt", "follow 41", "stat select"}},
      {"refused by the strategy", "/s/a.txt", normal, false, true, 405, {"resolve /s/a.txt", "select a.txt"}},
      {"no peer has it",
       "/s/a.txt",
       normal,
       true,
       false,
       406,
       {"resolve /s/a.txt", "select a.txt", "follow 41", "error 406 |/s/a.txt", "stat select"}},
  };
  for (const Row& row : rows) {
    RecordingCore core;
    SyncDesktopLogic logic(&core);
    core.state = row.state;
    core.select_ok = row.select_ok;
    core.peer = row.peer;
    EXPECT_EQ(logic.SelectiveSyncPath(row.path, false), row.result) << row.what;
    EXPECT_EQ(core.Take(), row.lines) << row.what;
  }

  RecordingCore core;
  SyncDesktopLogic logic(&core);
  logic.SelectiveSyncPath("/s/a.txt", false);
  // Selecting the same path again, this time asking to open it, replaces a.txt's task instead of
  // adding one, so two tasks remain: a.txt and b.txt.
  logic.SelectiveSyncPath("/s/a.txt", true);
  logic.SelectiveSyncPath("/s/b.txt", false);
  EXPECT_EQ(logic.download_task_count(), 2u) << "a second selection replaces the first task";
  // RemoveSyncFile and StopDownloadingFile return ResolveEntry's own codes, 404 and 405. For the
  // same paths, SelectiveSyncPath reports 410.
  EXPECT_EQ(logic.RemoveSyncFile("/x/y", false), 404);
  EXPECT_EQ(logic.RemoveSyncFile("/s/missing", false), 405);
  EXPECT_EQ(logic.StopDownloadingFile("/s/missing"), 405);
}

// The open window includes 60 s: a completion 60 s after the selection still opens the file, while
// one 90 s after it only notifies.
TEST(SyncDesktopLogic, ACompletedDownloadIsOpenedInTimeElseNotified) {
  FakeClock clock;
  struct Row {
    const char* what;
    bool open;
    int64_t after;
    std::string line;
  };
  const Row rows[] = {
      {"opened after 30 s", true, 30, "open /s/a.txt"},
      {"opened at 60 s", true, 60, "open /s/a.txt"},
      {"too late after 90 s", true, 90, "notify File received: a.txt is now available on your device. [/s/a.txt]"},
      {"not asked to open", false, 1, "notify File received: a.txt is now available on your device. [/s/a.txt]"},
  };
  for (const Row& row : rows) {
    RecordingCore core;
    SyncDesktopLogic logic(&core);
    // Makes Identify give folder 41 and "a.txt", the same key the selection stored.
    core.addresses[kEntryAddress] = "a.txt";
    ASSERT_EQ(logic.SelectiveSyncPath("/s/a.txt", row.open), 0);
    // Drops the selection's lines so that only the completion's line is checked.
    core.Take();
    // One clock serves every row and only moves forward, but each selection comes after the
    // previous rows' advances. Each row's delay is therefore row.after alone, for example 90 s in
    // "too late".
    clock.advance_ms(row.after * 1000);
    {
      // Completions are reported with the core lock held, as on a core thread. The second report
      // finds the task already used, so exactly one line is expected.
      CoreLock lock;
      logic.OnFileDownloadCompleted(kEntryAddress, kFolder41);
      logic.OnFileDownloadCompleted(kEntryAddress, kFolder41);
    }
    EXPECT_EQ(core.Take(), Lines{row.line}) << row.what << " (once)";
  }

  // A folder that is not selective (any more) runs nothing.
  RecordingCore core;
  SyncDesktopLogic logic(&core);
  core.addresses[kEntryAddress] = "a.txt";
  logic.SelectiveSyncPath("/s/a.txt", true);
  core.Take();
  core.state.selective = false;
  logic.OnFileDownloadCompleted(kEntryAddress, kFolder41);
  EXPECT_TRUE(core.Take().empty());
  EXPECT_EQ(logic.download_task_count(), 1u);
}

// Tasks are keyed by folder id and relative path. Two entries sharing an address at different
// times never match each other's task.
TEST(SyncDesktopLogic, TasksFollowFolderAndPathNotTheEntrysAddress) {
  RecordingCore core;
  SyncDesktopLogic logic(&core);
  core.addresses[kEntryAddress] = "a.txt";
  ASSERT_EQ(logic.SelectiveSyncPath("/s/a.txt", false), 0);
  ASSERT_EQ(logic.SelectiveSyncPath("/s/b.txt", false), 0);
  core.Take();

  // a.txt's entry is freed and another entry, b.txt of folder 42, gets its
  // address: its completion fires nothing of a.txt's.
  core.addresses[kEntryAddress] = "b.txt";
  // Folder 42 with "b.txt" matches no task, because both tasks belong to folder 41, so nothing is
  // recorded and both tasks remain.
  logic.OnFileDownloadCompleted(kEntryAddress, kFolder42);
  EXPECT_TRUE(core.Take().empty());
  EXPECT_EQ(logic.download_task_count(), 2u);

  // An entry removed by a peer takes its task along; a removed folder all of
  // its tasks.
  core.addresses[kEntryAddress] = "a.txt";
  // Folder 41 with "a.txt" matches a.txt's task, so the peer's removal drops it, leaving 1.
  logic.OnRemoteFileRemoved(kEntryAddress, kFolder41, PeerID());
  EXPECT_EQ(logic.download_task_count(), 1u);
  // Folder 42 has no tasks, so the count stays 1.
  logic.OnSyncFolderRemoved(kFolder42, false);
  EXPECT_EQ(logic.download_task_count(), 1u);
  // Destroying folder 41 drops its last task, b.txt.
  logic.OnSyncFolderDestroyed(kFolder41);
  EXPECT_EQ(logic.download_task_count(), 0u);
  core.addresses[kEntryAddress] = "b.txt";
  // With b.txt's task gone, its completion in folder 41 finds nothing to do.
  logic.OnFileDownloadCompleted(kEntryAddress, kFolder41);
  EXPECT_TRUE(core.Take().empty());
}

// Queued selections run on one thread while the shell selects and a
// core thread reports completions with the core lock held: the logic never
// holds its own lock while it waits for the core lock, so all of it ends.
TEST(SyncDesktopLogic, QueuedActionsAndSelectionsDoNotDeadlock) {
  RecordingCore core;
  // Thousands of calls follow, so lines are not kept.
  core.recording = false;
  SyncDesktopLogic logic(&core);
  // The core is down, so all 300 selections below are queued for the sync thread.
  core.ready = false;
  constexpr int kQueued = 300;
  for (int i = 0; i < kQueued; i++) logic.SelectiveSyncPath(("/s/q" + std::to_string(i)).c_str(), false);
  // "m0" is one of the paths the main thread keeps selecting, so the completions race with the
  // replacement of a live task.
  core.addresses[kEntryAddress] = "m0";
  // Made ready before any thread starts, so RunPendingTasks runs the queue instead of leaving it.
  core.ready = true;

  std::atomic<int> finished{0};
  std::thread sync_thread([&] {
    logic.RunPendingTasks();
    finished++;
  });
  std::thread core_thread([&] {
    for (int i = 0; i < 2000; i++) {
      CoreLock lock;
      logic.OnFileDownloadCompleted(kEntryAddress, kFolder41);
    }
    finished++;
  });
  // The shell's selections (the main thread in a running process).
  std::thread main_thread([&] {
    for (int i = 0; i < 2000; i++) logic.SelectiveSyncPath(("/s/m" + std::to_string(i % 10)).c_str(), false);
    finished++;
  });

  // The loop waits up to 120 s, yielding, for all three threads.
  const uint64_t deadline = get_milliseconds() + 120000;
  while (finished.load() < 3 && get_milliseconds() < deadline) std::this_thread::yield();
  if (finished.load() < 3) {
    ADD_FAILURE() << "deadlock: the logic's lock and the core lock were taken in opposite orders";
    // Aborts rather than joining, since joining a deadlocked thread would hang the run forever.
    std::abort();
  }
  sync_thread.join();
  core_thread.join();
  main_thread.join();
  // Every one of the 300 queued selections was run by the sync thread.
  EXPECT_EQ(logic.pending_count(), 0u);
}
