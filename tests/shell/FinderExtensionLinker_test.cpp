// The file-manager link: statuses of the shown files and their publication
// (at once when a file is added, changes within 0.3 s together), the folder
// list, the plugin's requests reaching the desktop logic ("remove
// completely" only once the user said yes), pings and the alive time,
// refused messages; then the same through the socket with the test client,
// where another user, a message out of bounds, a connection that sends
// nothing and one beyond the places are turned away.
#include "shell/FinderExtensionLinker.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/PlaceholderNames.h"
#include "shell/ExtensionLinkServer.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/reports/report_support.h"
#include "tests/tools/extension_link_client.h"

namespace {

struct Source : ExtensionStatusSource {
  std::map<std::string, int32_t> status;
  std::vector<ExtensionFolder> folders;
  bool StatusOf(const qstring& path, int32_t* s) override {
    auto it = status.find(path.c_str());
    if (it == status.end()) return false;
    *s = it->second;
    return true;
  }
  std::vector<ExtensionFolder> Folders() override { return folders; }
};

struct Requests : ExtensionRequests {
  std::vector<std::string> calls;
  int32_t stop_result = 0;
  std::function<void(bool)> pending;
  void SelectiveSyncPath(const qstring& p) override { calls.push_back("download " + std::string(p.c_str())); }
  void RemoveSyncFile(const qstring& p, bool all) override {
    calls.push_back((all ? "remove all " : "remove ") + std::string(p.c_str()));
  }
  int32_t StopDownloadingFile(const qstring& p) override {
    calls.push_back("stop " + std::string(p.c_str()));
    return stop_result;
  }
  void ConfirmRemoveCompletely(const std::vector<qstring>& paths, std::function<void(bool)> answer) override {
    calls.push_back("ask " + std::to_string(paths.size()));
    pending = std::move(answer);
  }
};

struct Post {
  std::string name;
  std::map<std::string, int64_t> statuses;
};

std::string message(const std::string& name, const std::vector<std::string>* paths) {
  return ExtensionLinkClient::Message(name, paths);
}

std::string with_paths(const std::string& name, std::vector<std::string> paths) { return message(name, &paths); }

class LinkerTest : public ::testing::Test {
 protected:
  LinkerTest() {
    source.status = {{"/f/a.txt", 102}, {"/f/big.iso", 35}, {"/f/gone.txt", -1}, {"/s/p.qvs", 101}};
    source.folders = {{"/f", true, false}, {"/s", false, true}};
    linker.SetRequests(&requests);
  }
  bool Handle(const std::string& name, std::vector<std::string> paths, int64_t now = 1000) {
    std::string m = message(name, &paths);
    return linker.HandleMessage(m.data(), m.size(), now);
  }
  bool Show(std::vector<std::string> paths) { return Handle("FeOnExtFilesChangedNotification", paths); }

  Source source;
  Requests requests;
  std::vector<Post> posts;
  FinderExtensionLinker linker{&source, [this](const char* name, const BencEntity* payload) {
                                 Post p;
                                 p.name = name;
                                 if (payload && payload->is_dict())
                                   for (const auto& [key, value] : *payload->dict_items())
                                     p.statuses[std::string(key.begin(), key.end())] =
                                         value.is_int() ? value.as_int64() : -999;
                                 posts.push_back(p);
                               }};
};

TEST_F(LinkerTest, PingsAndTheAliveTime) {
  linker.Start(0);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "FeOnSyncPingAliveNotifiaction");
  EXPECT_FALSE(linker.IsEnabled(100));
  const std::string ping = message("FeOnExtPingAliveNotifiaction", nullptr);
  ASSERT_TRUE(linker.HandleMessage(ping.data(), ping.size(), 100 * 1000));
  EXPECT_TRUE(linker.IsEnabled(100));
  EXPECT_TRUE(linker.IsEnabled(130));
  EXPECT_FALSE(linker.IsEnabled(131));
  // Every later answer renews the time; a new ping clears it.
  ASSERT_TRUE(linker.HandleMessage(ping.data(), ping.size(), 125 * 1000));
  EXPECT_TRUE(linker.IsEnabled(150));
  linker.PingAliveExtension();
  EXPECT_FALSE(linker.IsEnabled(126));
}

TEST_F(LinkerTest, ShownFilesGetTheirStatusAndGoOutAtOnce) {
  ASSERT_TRUE(Show({"/f/a.txt", "/f/big.iso", "/elsewhere/x", "/s/p.qvs"}));
  const std::map<qstring, int32_t> want = {{"/f/a.txt", 102}, {"/f/big.iso", 35}, {"/s/p.qvs", 101}};
  EXPECT_EQ(linker.statuses(), want);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "FeOnSyncUpdateStatusesNotification");
  EXPECT_EQ(posts[0].statuses.size(), 3u);
  EXPECT_EQ(posts[0].statuses["/f/big.iso"], 35);
  // Nothing new shown: nothing published; a path no longer shown is left.
  ASSERT_TRUE(Show({"/f/a.txt"}));
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(linker.statuses().size(), 1u);
  // A status already known is not asked again.
  source.status["/f/a.txt"] = 50;
  ASSERT_TRUE(Show({"/f/a.txt", "/f/gone.txt"}));
  EXPECT_EQ(linker.statuses().at("/f/a.txt"), 102);
  EXPECT_EQ(linker.statuses().at("/f/gone.txt"), -1);
}

TEST_F(LinkerTest, ProgressWithinTheDelayGoesOutOnce) {
  ASSERT_TRUE(Show({"/f/big.iso"}));
  posts.clear();
  linker.SetProgressForFile("/f/big.iso", 40, 5000);
  linker.SetProgressForFile("/f/big.iso", 45, 5100);
  // A file not shown changes nothing but still asks for a publication.
  linker.SetProgressForFile("/f/other", 10, 5200);
  EXPECT_EQ(linker.DueMs(), 5300);
  linker.Tick(5299);
  EXPECT_TRUE(posts.empty());
  linker.Tick(5300);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].statuses, (std::map<std::string, int64_t>{{"/f/big.iso", 45}}));
  EXPECT_EQ(linker.DueMs(), 0);
  linker.Tick(9000);
  EXPECT_EQ(posts.size(), 1u);
}

TEST_F(LinkerTest, RequestsReachTheDesktopLogic) {
  ASSERT_TRUE(Show({"/f/big.iso"}));
  posts.clear();
  EXPECT_TRUE(Handle("FeOnExtToDownloadNotification", {"/f/a.txt", "/f/b.txt"}));
  EXPECT_TRUE(Handle("FeOnExtToRemoveNotification", {"/f/a.txt"}));
  EXPECT_TRUE(Handle("FeOnExtToStopNotification", {"/f/big.iso"}, 2000));
  EXPECT_EQ(requests.calls,
            (std::vector<std::string>{"download /f/a.txt", "download /f/b.txt", "remove /f/a.txt", "stop /f/big.iso"}));
  EXPECT_EQ(linker.statuses().at("/f/big.iso"), -1);
  linker.Tick(2300);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].statuses["/f/big.iso"], -1);

  // A stop the logic refuses leaves the status.
  requests.stop_result = 1;
  source.status["/f/a.txt"] = 102;
  ASSERT_TRUE(Show({"/f/a.txt"}));
  EXPECT_TRUE(Handle("FeOnExtToStopNotification", {"/f/a.txt"}));
  EXPECT_EQ(linker.statuses().at("/f/a.txt"), 102);

  // Removing from every device waits for the user's answer.
  for (bool yes : {false, true}) {
    requests.calls.clear();
    EXPECT_TRUE(Handle("FeOnExtToRemoveCompletelyNotification", {"/f/a.txt", "/f/c.txt"}));
    EXPECT_EQ(requests.calls, std::vector<std::string>{"ask 2"});
    ASSERT_TRUE(requests.pending);
    requests.pending(yes);
    if (yes)
      EXPECT_EQ(requests.calls, (std::vector<std::string>{"ask 2", "remove all /f/a.txt", "remove all /f/c.txt"}));
    else
      EXPECT_EQ(requests.calls, std::vector<std::string>{"ask 2"});
  }
}

TEST_F(LinkerTest, OnlyThePluginsMessagesWithinBoundsAreTaken) {
  std::vector<std::string> many(FinderExtensionLinker::kMaxPaths + 1, "/f/x");
  const std::string too_long = "/" + std::string(FinderExtensionLinker::kMaxPathLength, 'a');
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"no bencoding", "FeOnExtToRemoveNotification"},
      {"a list", "l4:name27:FeOnExtToRemoveNotificatione"},
      {"no name", "d7:payloadl4:/f/aee"},
      {"an unknown name", message("FeOnSyncRemoveEverything", nullptr)},
      {"one of ours, the other way", message("FeOnSyncUpdateStatusesNotification", nullptr)},
      {"no payload", message("FeOnExtToRemoveNotification", nullptr)},
      {"a payload of the wrong kind", "d4:name27:FeOnExtToRemoveNotification7:payloadi5ee"},
      {"a relative path", with_paths("FeOnExtToRemoveNotification", {"f/a"})},
      {"an empty path", with_paths("FeOnExtToRemoveNotification", {""})},
      {"a NUL in a path", with_paths("FeOnExtToRemoveNotification", {std::string("/f\0a", 4)})},
      {"a path too long", with_paths("FeOnExtToRemoveNotification", {too_long})},
      {"too many paths", message("FeOnExtToRemoveCompletelyNotification", &many)},
      {"bytes after it", with_paths("FeOnExtToRemoveNotification", {"/f/a"}) + "x"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(linker.HandleMessage(r.bytes.data(), r.bytes.size(), 1000));
  }
  EXPECT_TRUE(requests.calls.empty());
  EXPECT_FALSE(requests.pending);
  // Without desktop logic a request is dropped.
  linker.SetRequests(nullptr);
  EXPECT_TRUE(Handle("FeOnExtToRemoveNotification", {"/f/a.txt"}));
  EXPECT_TRUE(requests.calls.empty());
}

TEST_F(LinkerTest, FolderListAndASelectiveModeChange) {
  linker.OnListOfFoldersChanged();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "FeOnSyncFoldersChangedNotification");
  EXPECT_EQ(posts[0].statuses.size(), 2u);  // two folders, each a dictionary

  ASSERT_TRUE(Show({"/f/a.txt", "/f/big.iso", "/s/p.qvs"}));
  posts.clear();
  // The folder turns selective: its files come back as selective ones.
  source.status["/f/a.txt"] = 101;
  source.folders[0].selective = true;
  linker.OnSelectiveSyncModeChanged("/f");
  EXPECT_EQ(linker.statuses().at("/f/a.txt"), 101);
  EXPECT_EQ(linker.statuses().at("/s/p.qvs"), 101);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].name, "FeOnSyncFoldersChangedNotification");
  EXPECT_EQ(posts[1].name, "FeOnSyncUpdateStatusesNotification");
  // A path of one character names no folder.
  linker.OnSelectiveSyncModeChanged("/");
  EXPECT_EQ(linker.statuses().size(), 3u);
}

TEST(CoreExtensionStatus, StatusesOfTheRunningFoldersEntries) {
  TempDir dir;
  const std::string root = dir / "f";
  reporttest::Folder folder(root, 77, true);
  // Entries of 20 pieces each: selected and complete, selected and 7
  // pieces in, not selected.
  struct Made {
    const char* name;
    bool selected;
    uint64_t have;
  };
  for (const Made& m : {Made{"done.txt", true, 20}, Made{"half.iso", true, 7}, Made{"away.txt", false, 0}}) {
    PathVector p;
    p.tokens.emplace_back(m.name);
    uint8_t hash[20] = {1};
    SyncFileEntry entry(*reporttest::folder_key(), p, root.c_str(), hash, 20, 20 * 65536, SyncFileEntry::kFile);
    folder.files().GetTree()->AddOrUpdateEntry(entry);
    SyncFileEntry* kept = folder.files().FindEntry(m.name);
    ASSERT_NE(kept, nullptr);
    kept->SetSelectedForDownload(m.selected);
    if (m.have) {
      ASSERT_TRUE(kept->SetHaveCount(m.have));
    }
  }
  ExtensionStatusSource* source = CoreExtensionStatusSource();
  const std::string placeholder = root + "/done.txt" + GetPlaceholderSuffix("done.txt", false).c_str();
  const struct {
    std::string path;
    bool has;
    int32_t status;
  } cases[] = {
      {root + "/done.txt", true, kExtensionDone},
      {root + "/half.iso", true, 35},
      {root + "/away.txt", true, kExtensionNotKept},
      {placeholder, true, kExtensionDone},
      {root, false, 0},
      {root + "/", false, 0},
      {root + "/missing.txt", false, 0},
      {dir / "elsewhere/done.txt", false, 0},
      {root + "x/done.txt", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t status = -100;
    EXPECT_EQ(source->StatusOf(c.path.c_str(), &status), c.has);
    if (c.has) {
      EXPECT_EQ(status, c.status);
    }
  }
  std::vector<ExtensionFolder> folders = source->Folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, root.c_str());
  EXPECT_TRUE(folders[0].read_write);
  EXPECT_FALSE(folders[0].selective);
}

TEST(ExtensionLinkServer, ThePluginTalksOverTheSocket) {
  TempDir dir;
  Source source;
  source.status = {{"/f/a.txt", 102}};
  Requests requests;
  ExtensionLinkServer server(&source);
  server.linker().SetRequests(&requests);
  const qstring path = (dir / "run/extension.sock").c_str();
  ASSERT_TRUE(server.Start(path));
  struct stat st;
  ASSERT_EQ(stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ExtensionLinkClient plugin;
  ASSERT_TRUE(plugin.Connect(path.c_str()));
  std::string name;
  BencEntity payload;
  const std::vector<std::string> shown = {"/f/a.txt"};
  ASSERT_TRUE(plugin.Send("FeOnExtFilesChangedNotification", &shown));
  ASSERT_TRUE(plugin.Receive(&name, &payload));
  EXPECT_EQ(name, "FeOnSyncUpdateStatusesNotification");
  EXPECT_EQ(payload.get_int64("/f/a.txt"), 102);

  // A ping reaches the plugin; its answer makes it alive.
  server.linker().PingAliveExtension();
  ASSERT_TRUE(plugin.Receive(&name, &payload));
  EXPECT_EQ(name, "FeOnSyncPingAliveNotifiaction");
  EXPECT_FALSE(server.ExtensionAlive());
  ASSERT_TRUE(plugin.Send("FeOnExtPingAliveNotifiaction"));

  // A stop goes out after the delay (and shows the ping answer was read).
  ASSERT_TRUE(plugin.Send("FeOnExtToStopNotification", &shown));
  ASSERT_TRUE(plugin.Receive(&name, &payload));
  EXPECT_EQ(name, "FeOnSyncUpdateStatusesNotification");
  EXPECT_EQ(payload.get_int64("/f/a.txt"), -1);
  EXPECT_EQ(requests.calls, std::vector<std::string>{"stop /f/a.txt"});
  EXPECT_TRUE(server.ExtensionAlive());

  // A message longer than the bound ends the plugin's connection.
  ExtensionLinkClient greedy;
  ASSERT_TRUE(greedy.Connect(path.c_str()));
  ASSERT_TRUE(greedy.SendBytes(std::string("\x00\x10\x00\x01", 4)));  // one byte more than the bound
  EXPECT_TRUE(greedy.Closed());
  EXPECT_EQ(server.dropped(), 1);

  // Another user's process is turned away, even where it reaches the socket.
  passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user \"nobody\"";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    ExtensionLinkClient stranger;
    if (!stranger.Connect(path.c_str())) _exit(11);
    const std::vector<std::string> target = {"/f/a.txt"};
    stranger.Send("FeOnExtToRemoveCompletelyNotification", &target);
    _exit(stranger.Closed() ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(requests.calls, std::vector<std::string>{"stop /f/a.txt"});
  server.Stop();
}

TEST(ExtensionLinkServer, PluginsThatSendHalfAMessageAreDroppedAtTheirDeadline) {
  TempDir dir;
  Source source;
  source.status = {{"/f/a.txt", 102}};
  ExtensionLinkServer server(&source, 300);
  const qstring path = (dir / "run/extension.sock").c_str();
  ASSERT_TRUE(server.Start(path));
  // As many clients as are served at once, each sending half of the largest
  // message and then nothing.
  const std::string half = std::string("\x00\x10\x00\x00", 4) + std::string(512 * 1024, 'x');
  std::vector<std::unique_ptr<ExtensionLinkClient>> halves;
  for (size_t i = 0; i < ExtensionLinkServer::kMaxClients; i++) {
    halves.push_back(std::make_unique<ExtensionLinkClient>());
    ASSERT_TRUE(halves.back()->Connect(path.c_str()));
    ASSERT_TRUE(halves.back()->SendBytes(half));
  }
  for (auto& c : halves) EXPECT_TRUE(c->Closed());
  EXPECT_EQ(server.dropped(), static_cast<int>(ExtensionLinkServer::kMaxClients));
  // The plugin then gets in and is answered.
  ExtensionLinkClient plugin;
  ASSERT_TRUE(plugin.Connect(path.c_str()));
  const std::vector<std::string> shown = {"/f/a.txt"};
  ASSERT_TRUE(plugin.Send("FeOnExtFilesChangedNotification", &shown));
  std::string name;
  BencEntity payload;
  ASSERT_TRUE(plugin.Receive(&name, &payload));
  EXPECT_EQ(name, "FeOnSyncUpdateStatusesNotification");
  server.Stop();
}

// A place is held only by a plugin that talks: a connection that sends no
// message in the time one may take is closed like one that sends half of
// one, so idle connections never keep the plugins out. While the places are
// taken by plugins that talk, a newcomer is refused and the log names the
// cause.
TEST(ExtensionLinkServer, ConnectionsThatSendNothingDoNotKeepTheirPlaces) {
  TempDir dir;
  Source source;
  source.status = {{"/f/a.txt", 102}};
  LogCapture log;
  ExtensionLinkServer server(&source, 1000);
  const qstring path = (dir / "run/extension.sock").c_str();
  ASSERT_TRUE(server.Start(path));
  std::vector<std::unique_ptr<ExtensionLinkClient>> silent;
  for (size_t i = 0; i < ExtensionLinkServer::kMaxClients; i++) {
    silent.push_back(std::make_unique<ExtensionLinkClient>());
    ASSERT_TRUE(silent.back()->Connect(path.c_str()));
  }
  for (auto& c : silent) EXPECT_TRUE(c->Closed());
  EXPECT_EQ(server.dropped(), static_cast<int>(ExtensionLinkServer::kMaxClients));
  EXPECT_EQ(server.refused(), 0);

  // Plugins that talk take every place, and keep it once they have spoken.
  const std::vector<std::string> shown = {"/f/a.txt"};
  std::vector<std::unique_ptr<ExtensionLinkClient>> talkers;
  for (size_t i = 0; i < ExtensionLinkServer::kMaxClients; i++) {
    talkers.push_back(std::make_unique<ExtensionLinkClient>());
    ASSERT_TRUE(talkers.back()->Connect(path.c_str()));
    ASSERT_TRUE(talkers.back()->Send("FeOnExtPingAliveNotifiaction"));
  }
  std::string name;
  BencEntity payload;
  ASSERT_TRUE(talkers.back()->Send("FeOnExtFilesChangedNotification", &shown));
  ASSERT_TRUE(talkers.back()->Receive(&name, &payload));
  EXPECT_EQ(name, "FeOnSyncUpdateStatusesNotification");
  ExtensionLinkClient ninth;
  ASSERT_TRUE(ninth.Connect(path.c_str()));
  EXPECT_TRUE(ninth.Closed());
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(log.Count("File-manager link: a connection was refused, 8 plugins are connected"), 1) << log.Text();
  EXPECT_EQ(log.Count("(user "), 0) << log.Text();
  server.Stop();
}

}  // namespace
