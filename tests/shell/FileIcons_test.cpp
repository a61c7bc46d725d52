// Placeholder progress icons and folder icons against a recording stand-in
// for the desktop's icon calls: which pictures reach which files, the bound
// on waiting placeholders, the file-manager link taking the progress, and
// placeholders told by their names.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/PlaceholderProgress.h"
#include "shell/FolderIconManager.h"
#include "shell/MacSyncUtils.h"
#include "shell/PlaceHolderIcon.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// Queued work runs on Drain; pictures are named after what they show.
class RecordingIcons : public FileIcons {
 public:
  void Post(std::function<void()> work) override { queue.push_back(std::move(work)); }
  std::string ProgressPicture(const std::string& extension, int percent) override {
    return "progress:" + extension + ":" + std::to_string(percent);
  }
  std::string FolderPicture(bool read_write) override { return read_write ? "folder:rw" : "folder:ro"; }
  bool SetCustomIcon(const std::string& picture, const std::string& path) override {
    set.push_back({path, picture});
    return true;
  }
  void Drain() {
    while (!queue.empty()) {
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
  std::deque<std::function<void()>> queue;
  std::vector<std::pair<std::string, std::string>> set;  // path, picture ("" removed)
};

using Calls = std::vector<std::pair<std::string, std::string>>;

TEST(IsPlaceholderFile, ByTheExtensionOfTheLastName) {
  struct Case {
    const char* path;
    bool placeholder;
  } cases[] = {
      {"/f/a.qvs", true}, {"/f/a.txt.qvsd", true}, {"a.qvsanything", true}, {"/f/a.txt", false},  {"/f/qvs", false},
      {"/f/a.qv", false}, {"/f.qvs/a", false},     {"/f/.qvs", false},      {"/f/a.qvs/", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlaceholderFile(c.path), c.placeholder) << c.path;
}

class PlaceHolderIconTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    for (const char* name : {"a.txt.qvsd", "b.jpg.qvsi", "c.qvs"}) write_file(dir / name, "");
  }
  TempDir dir;
  std::shared_ptr<RecordingIcons> icons = std::make_shared<RecordingIcons>();
};

TEST_F(PlaceHolderIconTest, TheLatestPercentOfEachWaitingFileIsDrawnOnTheMainThread) {
  PlaceHolderIcon placeholders(icons);
  placeholders.setProgressForFile(dir / "a.txt.qvsd", 10);
  placeholders.setProgressForFile(dir / "a.txt.qvsd", 30);
  placeholders.setProgressForFile(dir / "b.jpg.qvsi", 50);
  // A file that is not there (any more) gets nothing.
  placeholders.setProgressForFile(dir / "gone.qvs", 50);
  EXPECT_TRUE(icons->set.empty());
  EXPECT_EQ(placeholders.pending(), 3u);
  icons->Drain();
  EXPECT_EQ(icons->set, (Calls{{dir / "a.txt.qvsd", "progress:qvsd:30"}, {dir / "b.jpg.qvsi", "progress:qvsi:50"}}));
  EXPECT_EQ(placeholders.pending(), 0u);

  // The end of a download removes the icon, also where none was set, and a
  // waiting picture of it is never drawn.
  icons->set.clear();
  placeholders.setProgressForFile(dir / "c.qvs", 40);
  placeholders.setProgressForFile(dir / "c.qvs", 100);
  placeholders.setProgressForFile(dir / "never-drawn.qvs", 100);
  icons->Drain();
  EXPECT_EQ(icons->set, (Calls{{dir / "c.qvs", ""}, {dir / "never-drawn.qvs", ""}}));

  // Out of range: nothing.
  icons->set.clear();
  for (int bad : {-1, 101}) placeholders.setProgressForFile(dir / "a.txt.qvsd", bad);
  placeholders.setProgressForFile("a.q", 5);
  icons->Drain();
  EXPECT_TRUE(icons->set.empty());
}

TEST_F(PlaceHolderIconTest, AtMostTenWaitAndAnEleventhIsDrawnOnlyOnALaterUpdate) {
  PlaceHolderIcon placeholders(icons);
  for (int i = 0; i <= static_cast<int>(PlaceHolderIcon::kMaxPending); ++i) {
    write_file(dir / ("f" + std::to_string(i) + ".qvs"), "");
    placeholders.setProgressForFile(dir / ("f" + std::to_string(i) + ".qvs"), 20);
  }
  EXPECT_EQ(placeholders.pending(), PlaceHolderIcon::kMaxPending);
  // A waiting file's newer percent still replaces its older one.
  placeholders.setProgressForFile(dir / "f0.qvs", 25);
  icons->Drain();
  EXPECT_EQ(icons->set.size(), PlaceHolderIcon::kMaxPending);
  for (auto& [path, picture] : icons->set) EXPECT_NE(path, dir / "f10.qvs");
  EXPECT_EQ(icons->set.front(), std::make_pair(dir / "f0.qvs", std::string("progress:qvs:25")));

  icons->set.clear();
  placeholders.setProgressForFile(dir / "f10.qvs", 30);
  icons->Drain();
  EXPECT_EQ(icons->set, (Calls{{dir / "f10.qvs", "progress:qvs:30"}}));
}

TEST_F(PlaceHolderIconTest, WhileTheLinkIsAliveProgressGoesToItAndTheEndStillRemovesTheIcon) {
  PlaceHolderIcon placeholders(icons);
  bool alive = true;
  std::vector<std::pair<std::string, int>> linked;
  placeholders.SetLink([&] { return alive; },
                       [&](const std::string& path, int percent) {
                         linked.push_back({path, percent});
                       });
  EXPECT_TRUE(placeholders.isExtensionEnabled());
  placeholders.setProgressForFile(dir / "a.txt.qvsd", 60);
  placeholders.setProgressForFile(dir / "a.txt.qvsd", 100);
  icons->Drain();
  EXPECT_EQ(linked, (std::vector<std::pair<std::string, int>>{{dir / "a.txt.qvsd", 60}, {dir / "a.txt.qvsd", 100}}));
  EXPECT_EQ(icons->set, (Calls{{dir / "a.txt.qvsd", ""}}));

  // The link stopped answering: pictures again.
  alive = false;
  icons->set.clear();
  placeholders.setProgressForFile(dir / "b.jpg.qvsi", 70);
  icons->Drain();
  EXPECT_EQ(linked.size(), 2u);
  EXPECT_EQ(icons->set, (Calls{{dir / "b.jpg.qvsi", "progress:qvsi:70"}}));
}

TEST_F(PlaceHolderIconTest, TheCoresProgressReachesTheInstalledOneUntilItGoes) {
  // As the start-up wiring registers it.
  SetPlaceholderProgressHandler(&PlaceHolderIcon::ProgressToInstalled);
  {
    PlaceHolderIcon placeholders(icons);
    placeholders.Install();
    SetPlaceholderProgress((dir / "a.txt.qvsd").c_str(), 15);
    EXPECT_EQ(placeholders.pending(), 1u);
    // Gone with work still queued: the work does nothing.
  }
  SetPlaceholderProgress((dir / "b.jpg.qvsi").c_str(), 15);
  icons->Drain();
  EXPECT_TRUE(icons->set.empty());
  SetPlaceholderProgressHandler(nullptr);
}

class FakeFolders : public IconFolderSource {
 public:
  bool Find(uint64_t id, IconFolder* folder) override {
    auto it = folders.find(id);
    if (it == folders.end()) return false;
    *folder = it->second;
    return true;
  }
  std::vector<IconFolder> All() override {
    std::vector<IconFolder> out;
    for (auto& [id, f] : folders) out.push_back(f);
    return out;
  }
  std::map<uint64_t, IconFolder> folders;
};

TEST(FolderIconManager, FoldersShowTheirAccessFromLoadToRemoval) {
  auto icons = std::make_shared<RecordingIcons>();
  FakeFolders folders;
  folders.folders[1] = {"/s/photos", true};
  folders.folders[2] = {"/s/shared", false};
  FolderIconManager manager(icons, &folders);
  // The folders made before the state was loaded, once.
  manager.OnConfigLoaded();
  manager.OnConfigLoaded();
  icons->Drain();
  EXPECT_EQ(icons->set, (Calls{{"/s/photos", "folder:rw"}, {"/s/shared", "folder:ro"}}));

  icons->set.clear();
  folders.folders[3] = {"/s/new", true};
  manager.OnFolderAdded(3);
  folders.folders[1].read_write = false;
  manager.OnFolderPermissionChanged(1);
  manager.OnFolderAdded(99);  // unknown, or one that gets no icon
  manager.OnFolderRemoved("/s/shared");
  manager.OnFolderRemoved("");
  icons->Drain();
  EXPECT_EQ(icons->set, (Calls{{"/s/new", "folder:rw"}, {"/s/photos", "folder:ro"}, {"/s/shared", ""}}));
}

}  // namespace
