// Two configured folders in the real daemon: both start and are indexed; an
// ordered stop and a restart bring them back with the same ids, switches,
// known hosts and pause state; and a daemon that saves at every tick, killed
// at random moments, always leaves a complete "sync.dat" with both folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "tests/common/loopback_port.h"
#include "tests/daemon/daemon_support.h"

namespace {

class DaemonFoldersTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    for (int n = 0; n < 2; n++) {
      folders[n] = dir / ("folder" + std::to_string(n));
      ASSERT_EQ(mkdir(folders[n].c_str(), 0755), 0);
      secrets[n] = fresh_secret();
      write_file(folders[n] + "/file" + std::to_string(n) + ".txt", "content");
    }
    // The first folder: no relay, no tracker, two known hosts (loopback
    // ports nobody listens on, as the daemon pings them); the second keeps
    // the default switches but the search of the local network, which would
    // leave the machine.
    for (std::string& port : ports) port = std::to_string(ntohs(unused_loopback_port().sin_port));
    WriteConfig(", \"shared_folders\": [" +
                loopback_folder(secrets[0], folders[0],
                                ", \"known_hosts\": [\"127.0.0.1:" + ports[0] + "\", \"[::1]:" + ports[1] + "\"]") +
                ", {\"secret\": \"" + secrets[1] + "\", \"dir\": \"" + folders[1] + "\", \"search_lan\": false}]");
  }

  // The two folder dictionaries of "sync.dat", by path.
  bool Saved(BencEntity* state, BencEntity* out[2]) {
    if (!load_state(storage + "/sync.dat", state)) return false;
    BencEntity* list = state->get_list("folders");
    if (!list || list->list_size() != 2) return false;
    out[0] = out[1] = nullptr;
    for (int64_t i = 0; i < 2; i++) {
      BencEntity* f = list->list_at(i);
      for (int n = 0; n < 2; n++)
        if (text_of(*f, "path") == folders[n]) out[n] = f;
    }
    return out[0] && out[1];
  }

  std::string folders[2];
  std::string secrets[2];
  std::string ports[2];
};

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string HostsOf(BencEntity& folder) {
  std::string out;
  BencEntity* list = folder.get_list("known_hosts");
  for (int64_t i = 0; list && i < list->list_size(); i++) {
    BencEntity* h = list->list_at(i);
    out += text_of(*h, "host") + ":" + std::to_string(h->get_int("port", 0)) + ";";
  }
  return out;
}

}  // namespace

TEST_F(DaemonFoldersTest, TwoFoldersStartAndComeBackAfterARestart) {
  {
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
    for (int n = 0; n < 2; n++)
      ASSERT_TRUE(WaitForLog("tree path \"file" + std::to_string(n) + ".txt\"", 0, 60)) << Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  // Counted in the whole log of the ended run.
  EXPECT_EQ(CountOf(Log(), "Start folder synchronization"), 2) << Log();
  BencEntity state;
  BencEntity* first[2];
  ASSERT_TRUE(Saved(&state, first));
  EXPECT_EQ(first[0]->get_int("use_relay", -1), 0);
  EXPECT_EQ(first[0]->get_int("use_tracker", -1), 0);
  EXPECT_EQ(first[1]->get_int("use_relay", -1), 1);
  EXPECT_EQ(first[0]->get_int("use_known_hosts", -1), 1);
  EXPECT_EQ(HostsOf(*first[0]), "127.0.0.1:" + ports[0] + ";::1:" + ports[1] + ";");
  int64_t ids[2] = {first[0]->get_int64("folder_id", 0), first[1]->get_int64("folder_id", 0)};
  EXPECT_NE(ids[0], 0);
  EXPECT_NE(ids[0], ids[1]);
  // The first folder is stored as paused, as a daemon stopped while it was
  // paused would have left it; the restart must keep it so.
  EXPECT_EQ(first[0]->get_int("paused", -1), 0);
  first[0]->erase("paused");
  first[0]->set_int("paused", 1);
  {
    size_t n = 0;
    char* data = state.serialize(&n);
    ASSERT_TRUE(save_file_guarded((storage + "/sync.dat").c_str(), data, n,
                                  [](const void*, size_t, void*) { return true; }, nullptr));
    free(data);
  }

  size_t from = Log().size();
  {
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up", from)) << d.Stderr();
    ASSERT_TRUE(WaitForLog("Loaded folder " + folders[1], from, 30)) << Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  BencEntity again_state;
  BencEntity* again[2];
  ASSERT_TRUE(Saved(&again_state, again));
  for (int n = 0; n < 2; n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(again[n]->get_int64("folder_id", 0), ids[n]);
    for (const char* key : {"use_relay", "use_tracker", "use_lan_broadcast", "use_known_hosts", "paused"})
      EXPECT_EQ(again[n]->get_int(key, -1), first[n]->get_int(key, -1)) << key;
    EXPECT_EQ(HostsOf(*again[n]), HostsOf(*first[n]));
  }
  EXPECT_EQ(again[0]->get_int("paused", -1), 1);
  EXPECT_EQ(again[1]->get_int("paused", -1), 0);
}

TEST_F(DaemonFoldersTest, EveryKillLeavesACompleteStateFileWithBothFolders) {
  // An ordered first run puts both folders into "sync.dat".
  {
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  for (int round = 0; round < 12; round++) {
    size_t from = Log().size();
    Daemon d(dir, {"--config", conf}, {"QVSYNC_TEST_SAVE_EVERY_TICK=1"});
    ASSERT_TRUE(WaitForLog("Core is up", from)) << "round " << round << "\n" << d.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    d.Signal(SIGKILL);
    ASSERT_EQ(d.Wait(10), 128 + SIGKILL);
    BencEntity state;
    BencEntity* saved[2];
    ASSERT_TRUE(Saved(&state, saved)) << "round " << round;
  }
}
