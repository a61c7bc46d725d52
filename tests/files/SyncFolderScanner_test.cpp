// The folder scanner on a fake clock, with stand-in controllers: when a
// changed path is handed over (debounce and doubling delays), which paths are
// dropped, which controllers get which path (nested roots, moves), and that
// records no controller takes do not stay forever.
#include "files/SyncFolderScanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// A controller that records what the scanner hands it.
class StandIn : public SyncFilesController {
 public:
  explicit StandIn(const std::string& root, bool take = true) : take_(take) { root_ = root.c_str(); }
  bool OnWatchedPathChanged(const qstring& path) override { return OnWatchedPathChanged(path, qstring()); }
  bool OnWatchedPathChanged(const qstring& path, const qstring& moved_to) override {
    std::string call = "path " + Rel(path);
    if (!moved_to.empty()) call += " -> " + Rel(moved_to);
    calls.push_back(call);
    return take_;
  }
  bool IsPathFiltered(const qstring&) override { return !take_; }
  void OnRootFolderEvent() override { calls.push_back("root"); }
  void OnMustRescan() override { calls.push_back("rescan"); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::vector<std::string> calls;

 private:
  std::string Rel(const qstring& path) const {
    std::string p(path.c_str());
    std::string r(root_.c_str());
    return p.compare(0, r.size() + 1, r + "/") == 0 ? p.substr(r.size() + 1) : p;
  }
  bool take_;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    saved_notifications = g_settings.enable_file_system_notifications;
    g_settings.enable_file_system_notifications = true;
    root = dir / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    write_file(dir / "FileDelayConfig", R"({"*.log": 30, "*.tmp": 3})");
    scanner = std::make_unique<SyncFolderScanner>(qstring(dir.path().c_str()), false);
    folder = std::make_shared<StandIn>(root);
    scanner->AddController(root.c_str(), folder);
  }
  void TearDown() override {
    scanner->RemoveController(folder.get());
    scanner.reset();
    g_settings.enable_file_system_notifications = saved_notifications;
  }
  void Change(const std::string& rel) {
    scanner->BeginEvents();
    scanner->OnNotifyFileChange((root + "/" + rel).c_str());
    scanner->EndEvents();
  }
  // Moves the clock one second on and runs the scanner's tick.
  void Tick(int seconds = 1) {
    for (int i = 0; i < seconds; i++) {
      clock.advance_seconds(1);
      scanner->ProcessPendingChanges();
    }
  }
  // The seconds until the path is handed over again (at most `limit`).
  int SecondsUntilHandedOver(const std::string& rel, int limit = 15) {
    for (int s = 1; s <= limit; s++) {
      Tick();
      for (const std::string& c : folder->Take())
        if (c == "path " + rel) return s;
    }
    return -1;
  }
  void EndCheck(const std::string& rel) { scanner->SetPendingRescan((root + "/" + rel).c_str()); }

  FakeClock clock;
  TempDir dir;
  std::string root;
  bool saved_notifications = true;
  std::unique_ptr<SyncFolderScanner> scanner;
  std::shared_ptr<StandIn> folder;
};

}  // namespace

TEST_F(ScannerTest, AChangeIsHandedOverAtTheNextTickAndRepeatsWaitLonger) {
  Change("a.txt");
  EXPECT_EQ(SecondsUntilHandedOver("a.txt"), 1);
  // While its check runs, changes are absorbed.
  Change("a.txt");
  Tick(12);
  EXPECT_TRUE(folder->Take().empty());
  // After the check: the delay starts at the seconds since the first
  // change, clamped to 1..10, and doubles with every further round.
  EndCheck("a.txt");
  Change("a.txt");
  EXPECT_EQ(SecondsUntilHandedOver("a.txt"), 10);
  qstring path((root + "/b.txt").c_str());
  Change("b.txt");
  EXPECT_EQ(SecondsUntilHandedOver("b.txt"), 1);
  std::vector<int> waits;
  for (int round = 0; round < 4; round++) {
    EndCheck("b.txt");
    Change("b.txt");
    waits.push_back(SecondsUntilHandedOver("b.txt"));
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8}));
}

TEST_F(ScannerTest, CustomDelaysAreClampedToTenSeconds) {
  Change("x.log");  // 30 s in the file
  Change("x.tmp");  // 3 s
  int log_wait = -1, tmp_wait = -1;
  for (int s = 1; s <= 12; s++) {
    Tick();
    for (const std::string& c : folder->Take()) {
      if (c == "path x.log") log_wait = s;
      if (c == "path x.tmp") tmp_wait = s;
    }
  }
  EXPECT_EQ(tmp_wait, 3);
  EXPECT_EQ(log_wait, 10);
}

TEST_F(ScannerTest, SystemPathsAreDroppedButTheListFilesReachTheFolder) {
  Change(".sync/IgnoreList");
  Change(".sync/StreamsList");
  Change(".sync/ID");
  Change("x.SyncPart");
  Change("plain");
  Tick();
  std::vector<std::string> calls = folder->Take();
  EXPECT_EQ(calls, (std::vector<std::string>{"path .sync/IgnoreList", "path .sync/StreamsList", "path plain"}));
}

TEST_F(ScannerTest, PlaceholderNamesAreIgnoredWhereEveryFolderFiltersThem) {
  // A download writes under the name plus a placeholder suffix; a folder
  // that filters those names (any but a selective one) never wants their
  // events, and neither does a path outside every folder.
  auto refusing = std::make_shared<StandIn>(dir / "refusing", false);
  scanner->AddController((dir / "refusing").c_str(), refusing);
  struct Case {
    std::string path;
    bool ignored;
  } cases[] = {
      {root + "/f.txt.qvs", false},         // the folder takes it (a selective folder's placeholder)
      {dir / "refusing/f.txt.qvs", true},   // filtered by its folder
      {dir / "refusing/f.pdf.qvsf", true},  // a per-type suffix
      {dir / "refusing/plain", false},      // no placeholder name: looked at as before
      {dir / "refusing/a.qvs.txt", false},  // the suffix in the middle
      {dir / "elsewhere/f.qvs", true},      // below no folder
  };
  for (const Case& c : cases) EXPECT_EQ(scanner->IgnoresChangesAt(c.path.c_str()), c.ignored) << c.path;
  scanner->RemoveController(refusing.get());
}

TEST_F(ScannerTest, MovesRecordBothPathsWithTheNewPlaceOrOnlyWhatLeavesTheArchive) {
  auto rename = [&](const std::string& from, const std::string& to) {
    scanner->BeginEvents();
    scanner->OnNotifyFileRename((root + "/" + from).c_str(), (root + "/" + to).c_str());
    scanner->EndEvents();
  };
  rename("a", "b");
  rename(".sync/1234.SyncTemp", "c");  // our own download taking its name
  rename(".sync/Archive/d", "d");      // the user takes a file back
  rename("e", ".sync/Archive/e");      // into the archive: dropped whole
  Tick();
  EXPECT_EQ(folder->Take(), (std::vector<std::string>{"path a -> b", "path b", "path d"}));
  // The move is told once: a later change of "a" is a plain change.
  EndCheck("a");
  Change("a");
  Tick(10);
  EXPECT_EQ(folder->Take(), (std::vector<std::string>{"path a"}));
}

// A download taking its name: the report of that very move is no change of
// either path, nor are the writes under the download's name before it.
// Anything else stays a change: a move to another place, a withdrawn
// expectation, one no report met within a minute.
TEST_F(ScannerTest, TheDaemonsOwnRenameIntoPlaceChangesNeitherPath) {
  auto rename = [&](const std::string& from, const std::string& to) {
    scanner->BeginEvents();
    scanner->OnNotifyFileRename((root + "/" + from).c_str(), (root + "/" + to).c_str());
    scanner->EndEvents();
  };
  auto expect = [&](const std::string& from, const std::string& to) {
    scanner->ExpectOwnRename((root + "/" + from).c_str(), (root + "/" + to).c_str());
  };
  expect("a.qvs", "a");
  expect("b.qvs", "b");
  expect("c.qvs", "c");
  scanner->WithdrawOwnRename((root + "/c.qvs").c_str());
  Change("a.qvs");
  rename("a.qvs", "a");
  rename("b.qvs", "elsewhere");
  rename("c.qvs", "c");
  Tick();
  EXPECT_EQ(folder->Take(),
            (std::vector<std::string>{"path b.qvs -> elsewhere", "path c", "path c.qvs -> c", "path elsewhere"}));
  // Met once: the same move again is the user's.
  rename("a.qvs", "a");
  expect("d.qvs", "d");
  Tick(61);
  rename("d.qvs", "d");
  Tick();
  EXPECT_EQ(folder->Take(), (std::vector<std::string>{"path a", "path a.qvs -> a", "path d", "path d.qvs -> d"}));
}

TEST_F(ScannerTest, RootsInsideOthersAreWatchedOnlyWhileTheOuterOneIsNot) {
  std::string inner_root = root + "/inner";
  ASSERT_EQ(mkdir(inner_root.c_str(), 0755), 0);
  auto inner = std::make_shared<StandIn>(inner_root);
  scanner->AddController(inner_root.c_str(), inner);
  EXPECT_EQ(scanner->GetWatcher().GetPaths(), std::vector<qstring>{qstring(root.c_str())});
  EXPECT_TRUE(scanner->HasNestedRoots(root.c_str()));
  EXPECT_TRUE(scanner->HasNestedRoots(inner_root.c_str()));
  EXPECT_TRUE(scanner->HasNestedRoots((dir / "elsewhere").c_str()));

  // A path inside both goes to both folders.
  Change("inner/f");
  Tick();
  EXPECT_EQ(folder->Take(), std::vector<std::string>{"path inner/f"});
  EXPECT_EQ(inner->Take(), std::vector<std::string>{"path f"});

  scanner->RemoveController(folder.get());
  EXPECT_EQ(scanner->GetWatcher().GetPaths(), std::vector<qstring>{qstring(inner_root.c_str())});
  EXPECT_FALSE(scanner->HasNestedRoots(inner_root.c_str()));
  scanner->AddController(root.c_str(), folder);
  EXPECT_EQ(scanner->GetWatcher().GetPaths(), std::vector<qstring>{qstring(root.c_str())});
  scanner->RemoveController(inner.get());
}

TEST_F(ScannerTest, AMovedRootAndLostEventsReachTheirFoldersAtTheNextTick) {
  scanner->BeginEvents();
  scanner->OnNotifyFileRename(root.c_str(), qstring());
  scanner->OnNotifyMustRescan(root.c_str());
  scanner->EndEvents();
  EXPECT_TRUE(folder->Take().empty());
  Tick();
  EXPECT_EQ(folder->Take(), (std::vector<std::string>{"root", "rescan"}));
}

TEST_F(ScannerTest, RecordsThatNoFolderTakesAreErasedLikeOthers) {
  auto refusing = std::make_shared<StandIn>(dir / "refusing", false);
  scanner->AddController((dir / "refusing").c_str(), refusing);
  const qstring outside((dir / "outside/f").c_str());
  const qstring the_root(root.c_str());
  const qstring refused((dir / "refusing/f").c_str());
  scanner->BeginEvents();
  for (const qstring& p : {outside, the_root, refused}) scanner->OnNotifyFileChange(p);
  scanner->EndEvents();
  Change("taken");
  Tick();
  EXPECT_EQ(refusing->Take(), std::vector<std::string>{"path f"});
  EndCheck("taken");
  Tick(10);
  // Every record was handed over (or to nobody) and then left alone for more
  // than nine seconds: all are gone.
  EXPECT_EQ(scanner->PendingCount(), 0u);
  // A later change of such a path is handed over again, not swallowed.
  scanner->BeginEvents();
  scanner->OnNotifyFileChange(refused);
  scanner->EndEvents();
  Tick();
  EXPECT_EQ(refusing->Take(), std::vector<std::string>{"path f"});
  scanner->RemoveController(refusing.get());
}
