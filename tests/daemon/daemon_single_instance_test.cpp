// The single instance with the real binary: a second start on the same
// storage folder hands its share link to the running one, which adds the
// folder, and ends with 0; one without arguments ends with 1 as before; the
// socket is the user's alone, so another user's process cannot hand
// anything over. A fatal signal leaves a crash record in the storage
// folder that names no secret of the command line.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "startup/InstanceChannel.h"
#include "tests/common/env_guard.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/user_devices.h"

namespace {

using user_devices::UserDevice;
using user_devices::wait_until;

std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

// Alice's and Bob's configured devices, each with an identity, not started.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    // The daemons this test starts find each other's socket here, and put
    // the link's folder below this home.
    runtime = dir / "xdg";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "home").c_str(), 0700), 0);
    env.Set("XDG_RUNTIME_DIR", runtime.c_str());
    env.Set("HOME", (dir / "home").c_str());
    ASSERT_TRUE(user_devices::configure(dir, devices));
    const char* names[2] = {"alice", "bob"};
    for (int i = 0; i < 2; i++) {
      Daemon made(dir, {"--config", devices[i].conf, "--identity", names[i]});
      ASSERT_EQ(made.Wait(120), 0) << made.Stderr();
    }
  }
  void TearDown() override {
    EXPECT_EQ(alice.Stop(), 0);
    EXPECT_EQ(bob.Stop(), 0);
  }

  // Bob shares a new folder of his by an app-form link; "" when he could
  // not.
  std::string BobsLink(const std::string& name, std::string* key) {
    ApiClient api(bob.storage, dir / "bob-v2.jar");
    if (!api.Connect()) return "";
    const std::string path = dir / name;
    mkdir(path.c_str(), 0755);
    if (api.Ask("POST", "/api/v2/folders", "{\"path\": \"" + path + "\", \"force\": true}").code != 201) return "";
    std::string fid;
    ApiClient::Answer folders = api.Ask("GET", "/api/v2/folders");
    const BencEntity* list = folders.data() ? folders.data()->find("folders") : nullptr;
    for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++)
      if (text_member(list->list_at(i), "path") == path) fid = text_member(list->list_at(i), "id");
    ApiClient::Answer link;
    // A folder takes links once its files are read.
    if (fid.empty() || !wait_until(
                           [&] {
                             link = api.Ask("POST",
                                            "/api/v2/folders/" + fid +
                                                "/link?linktype=qvsync&timelimit=86400&permissions=2&askapproval=0");
                             return link.code == 201;
                           },
                           60, 500))
      return "";
    const std::string text = text_member(link.data(), "link");
    const size_t key_at = text.find("&i=") + 3;
    *key = text.substr(key_at, text.find('&', key_at) - key_at);
    return text;
  }

  EnvGuard env;
  TempDir dir;
  std::string runtime;
  UserDevice devices[2];
  UserDevice& alice = devices[0];
  UserDevice& bob = devices[1];
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsLinkToTheRunningOne) {
  ASSERT_TRUE(alice.Start(dir));
  ASSERT_TRUE(bob.Start(dir));
  std::string invite_key;
  const std::string link = BobsLink("Holiday photos", &invite_key);
  ASSERT_EQ(link.compare(0, 9, "qvsync://"), 0) << link;

  Daemon second(dir, {link, "--config", alice.conf});
  EXPECT_EQ(second.Wait(60), 0) << second.Stderr();
  EXPECT_TRUE(contains(second.Stderr(), "handed to the running instance")) << second.Stderr();
  EXPECT_TRUE(wait_until([&] { return contains(alice.Call("method=get_folders"), "Holiday photos"); }, 30))
      << alice.Call("method=get_folders");
  const bool told = alice.WaitForLog("Single instance: a folder was added from a handed-over link");
  // Read once the handover's own line is there: the link's key is in no line
  // up to it.
  const std::string log = alice.Log();
  EXPECT_TRUE(told) << log.substr(log.find("Single instance") == std::string::npos ? log.size()
                                                                                   : log.find("Single instance"));
  EXPECT_FALSE(contains(log, invite_key));

  // Nothing to hand over: the second start ends as it always did.
  Daemon plain(dir, {"--config", alice.conf});
  EXPECT_EQ(plain.Wait(60), 1);
  EXPECT_TRUE(contains(plain.Stderr(), "already running")) << plain.Stderr();

  // The socket lives in a folder of the user's alone.
  std::vector<std::string> sockets;
  for (const std::string& name : names_in(runtime + "/qvsync"))
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) sockets.push_back(name);
  ASSERT_EQ(sockets.size(), 2u);  // one per storage folder
  struct stat st;
  ASSERT_EQ(stat((runtime + "/qvsync").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user's process cannot hand a link over.
  passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user \"nobody\"";
  std::string other_key;
  const std::string other_link = BobsLink("Not from nobody", &other_key);
  ASSERT_FALSE(other_link.empty());
  for (const std::string& socket_name : sockets) {
    const std::string socket_path = runtime + "/qvsync/" + socket_name;
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
      qstring error;
      _exit(HandToRunningInstance(socket_path.c_str(), {other_link.c_str()}, &error) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  EXPECT_FALSE(contains(alice.Call("method=get_folders"), "Not from nobody"));
}

TEST(DaemonCrashRecord, AFatalSignalLeavesARecordWithoutSecrets) {
  TempDir dir;
  const std::string storage = dir / "storage";
  ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
  const std::string conf = dir / "t.conf";
  write_file(conf, daemon_config(storage, "d1", ""));
  const std::string secret = fresh_secret();
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  // A test build's sanitizer would report the signal after the record and
  // end the process with its own exit code: here the signal ends it.
  const char* asan = getenv("ASAN_OPTIONS");
  Daemon d(dir, {"--config", conf, "--testfolder", dir / "folder", "--testsecret", secret},
           {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
            "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"});
  ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up", 0, 60)) << d.Stderr();
  d.Signal(SIGSEGV);
  EXPECT_EQ(d.Wait(30), 128 + SIGSEGV);
  std::string record_name;
  for (const std::string& name : names_in(storage))
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".crash") == 0) record_name = name;
  ASSERT_FALSE(record_name.empty());
  const std::string record = read_file(storage + "/" + record_name);
  for (const char* part : {"QVVERSION: 33751047\n", "QVARGS: --config --testfolder\n", "QVNOGUI: 1\n", "Signal: 11\n",
                           "\nLog:\n1", "Last used callback is '"})
    EXPECT_TRUE(contains(record, part)) << part << "\n" << record;
  EXPECT_FALSE(contains(record, secret));
}

}  // namespace
