// The settings file: what a first save writes, round trips of every kind of
// row, keys of other components kept, zero-means-default rows, repair of
// repeated keys, saves refused before the load, and saves killed at random
// moments that never leave the settings unreadable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "tests/common/file_io.h"
#include "tests/runtime/settings_file_support.h"

TEST_F(SettingsFileTest, FirstSaveWritesOnlyTheAlwaysWrittenRows) {
  load();
  // Load with no changes gives conns_per_torrent 50. The stored-zero test expects a zero on disk
  // to fall back to this same value.
  EXPECT_EQ(g_settings.conns_per_torrent, 50);
  // The expected set lists every row that this first save writes while nothing has been changed. A
  // new always-written row must be added to it, and a default row that starts being written fails
  // the comparison.
  ASSERT_TRUE(Settings::Save());
  BencEntity d = read_back();
  EXPECT_EQ(keys_of(d), (std::set<std::string>{".fileguard",
                                               "log_size",
                                               "install_time",
                                               "offer_last_shown",
                                               "ui_version",
                                               "history_time_limit",
                                               "history_log_size",
                                               "tu",
                                               "td",
                                               "rt",
                                               "lit",
                                               "lit_remote",
                                               "fgt",
                                               "lsc",
                                               "sst",
                                               "born_on",
                                               "born_on_remote",
                                               "zrt_raw_send_em",
                                               "zrt_raw_send_sm",
                                               "zrt_raw_send_md",
                                               "zrt_raw_send_bg",
                                               "zrt_raw_send_hg",
                                               "zrt_raw_recv_em",
                                               "zrt_raw_recv_sm",
                                               "zrt_raw_recv_md",
                                               "zrt_raw_recv_bg",
                                               "zrt_raw_recv_hg",
                                               "sdur",
                                               "sminage",
                                               "smaxage",
                                               "assz",
                                               "check_update_beta",
                                               "mainWndLocation"}));
  // Nothing set mainWndLocation, yet it is written as a 16-byte string. The length must come back
  // as 16, matching the 16 bytes copied in by the round-trip test.
  size_t n = 0;
  EXPECT_NE(d.get_bytes("mainWndLocation", &n), nullptr);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(d.get_int64("log_size"), 100);
  // The fallback of -1 makes a missing check_update_beta fail the check, so only a stored 0
  // passes.
  EXPECT_EQ(d.get_int("check_update_beta", -1), 0);
}

// Round trips a boolean, plain ints, a 64-bit int, std::string rows, C-string rows in the webui
// and proxy structs, a fixed 16-byte array and a heap blob.
TEST_F(SettingsFileTest, ValuesSurviveSaveAndLoad) {
  load();
  set_setting("lsd", "true");
  set_setting("max_ul_rate", "300");
  // 5000000000 is above INT32_MAX (2147483647), so this row only survives if it is written and
  // read as 64 bits.
  set_setting("log_size", "5000000000");
  set_setting("isp.fqdn", "host.example");
  set_setting("isp.primary_dns", "");  // empty: written, reads back as the default
  set_setting("upnp.external_ip", "1.2.3.4");
  set_setting("webui.port", "9000");
  set_setting("proxy.username", "me");
  set_setting("sync_last_active_tab", "9");
  memcpy(g_settings.mainWndLocation, "0123456789abcdef", 16);
  // The blob holds a NUL in the middle. A copy that stopped at the first NUL would keep only "c"
  // and fail the memcmp below.
  g_settings.selfcert.data = static_cast<uint8_t*>(malloc(3));
  memcpy(g_settings.selfcert.data, "c\0t", 3);
  g_settings.selfcert.length = 3;
  ASSERT_TRUE(Settings::Save());

  BencEntity d = read_back();
  // A true boolean is stored as the integer 1.
  EXPECT_EQ(d.get_int("lsd"), 1);
  // n starts at 99, so the check proves that get_bytes wrote the length 0 rather than leaving n
  // alone.
  size_t n = 99;
  EXPECT_STREQ(d.get_bytes("isp.primary_dns", &n), "");
  EXPECT_EQ(n, 0u);

  // ResetForTest runs before the second load, so the checks below test what the file held.
  Settings::ResetForTest();
  load();
  EXPECT_TRUE(g_settings.lsd);
  EXPECT_EQ(g_settings.max_ul_rate, 300);
  EXPECT_EQ(g_settings.log_size, 5000000000LL);
  EXPECT_EQ(g_settings.isp_fqdn, "host.example");
  // The empty text written for isp.primary_dns loads as the default address, not as empty text.
  EXPECT_EQ(g_settings.isp_primary_dns, "208.67.222.222");
  EXPECT_STREQ(g_settings.upnp_external_ip, "1.2.3.4");
  // One file feeds several global structs: g_settings, g_webui_settings and g_proxy_settings.
  EXPECT_EQ(g_webui_settings.port, 9000);
  EXPECT_STREQ(g_proxy_settings.username, "me");
  EXPECT_EQ(g_settings.sync_last_active_tab, 9);
  EXPECT_EQ(memcmp(g_settings.mainWndLocation, "0123456789abcdef", 16), 0);
  ASSERT_EQ(g_settings.selfcert.length, 3u);
  EXPECT_EQ(memcmp(g_settings.selfcert.data, "c\0t", 3), 0);

  // Back at the default, a boolean leaves the file again.
  set_setting("lsd", "false");
  // "false" brings lsd back to its default, so this save must drop the key the earlier save wrote.
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(keys_of(read_back()).count("lsd"), 0u);
}

// The file holds a dict and a list that match no setting, plus one known row. The test only passes
// if saves keep keys of the loaded dict that no setting names.
TEST_F(SettingsFileTest, KeysOfOtherComponentsSurviveSaves) {
  BencodedDict d;
  BencEntity* apps = d.set_dict("apps");
  apps->set_string("x", "y");
  d.set_list("installs")->list_append_string("one");
  d.set_int("max_ul_rate", 5);
  write_file(d);
  load();
  EXPECT_EQ(g_settings.max_ul_rate, 5);
  // Repeating the save checks that a save starting from a file written by a save still carries the
  // foreign keys.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Settings::Save());
  BencEntity back = read_back();
  ASSERT_NE(back.get_dict("apps"), nullptr);
  EXPECT_EQ(back.get_dict("apps")->get_string("x"), "y");
  ASSERT_NE(back.get_list("installs"), nullptr);
  EXPECT_EQ(back.get_list("installs")->list_get_string(0), "one");
}

// A stored zero falls back to the default only for some rows. conns_per_torrent becomes 50,
// max_active_torrent 1000 and isp.secondary_dns its default address. max_ul_rate and language keep
// 0, and net.disable_ipv4 reads false.
TEST_F(SettingsFileTest, StoredZeroLoadsAsDefaultOnlyWhereMarked) {
  BencodedDict d;
  d.set_int("conns_per_torrent", 0);
  d.set_int("max_active_torrent", 0);
  d.set_int("net.disable_ipv4", 0);
  d.set_int("max_ul_rate", 0);
  d.set_int("language", 0);
  d.set_string("isp.secondary_dns", "");
  d.set_string("webui.guest", "");  // C strings keep an empty text
  write_file(d);
  load();
  EXPECT_EQ(g_settings.conns_per_torrent, 50);
  EXPECT_EQ(g_settings.max_active_torrent, 1000);
  EXPECT_FALSE(g_settings.net_disable_ipv4);
  EXPECT_EQ(g_settings.max_ul_rate, 0);
  EXPECT_EQ(g_settings.language, 0);
  EXPECT_EQ(g_settings.isp_secondary_dns, "208.67.220.220");
  EXPECT_STREQ(g_webui_settings.guest, "");
}

TEST_F(SettingsFileTest, RepeatedKeysAreRepairedNotLost) {
  // A file with "log_size" twice: the last value wins and the rest of the
  // settings load; the next save leaves one key and says so.
  std::ofstream(file(), std::ios::binary) << "d11:isp.domains4:abcd8:log_sizei5e8:log_sizei7e"
                                             "11:max_ul_ratei42ee";
  load();
  EXPECT_EQ(g_settings.log_size, 7);
  EXPECT_EQ(g_settings.max_ul_rate, 42);
  // This call drains earlier log output, so the next call returns only lines from this save.
  new_log_lines();
  ASSERT_TRUE(Settings::Save());
  auto lines = new_log_lines();
  EXPECT_EQ(
      count_lines_with(lines, "Settings integrity check failed (duplicate keys: 1 count: 1), repaired: " + file()), 1);
  std::string bytes = raw_file();
  // find and rfind give the same offset only when the key appears once, or not at all. The next
  // check reading 7 rules out "not at all".
  EXPECT_EQ(bytes.find("8:log_size"), bytes.rfind("8:log_size"));
  EXPECT_EQ(read_back().get_int64("log_size"), 7);
  EXPECT_EQ(read_back().get_string("isp.domains"), "abcd");

  // The repaired file has no repeated key left, so this save must log no integrity failure.
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(count_lines_with(new_log_lines(), "integrity check failed"), 0);
}

// Without a load, Save must return false, fire exactly one failed assert and create no file.
TEST_F(SettingsFileTest, SaveBeforeLoadWritesNothing) {
  uint64_t asserts = assert_failed_count();
  EXPECT_FALSE(Settings::Save());
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_FALSE(std::ifstream(file()).good());
}

// The first save stores 11 and the second 22. After the main file is overwritten with junk, load
// returns 11, so the backup held the value from the save before the last. The recovery line must
// be logged once.
TEST_F(SettingsFileTest, BackupIsUsedWhenTheFileIsDamaged) {
  load();
  set_setting("max_ul_rate", "11");
  ASSERT_TRUE(Settings::Save());
  set_setting("max_ul_rate", "22");
  ASSERT_TRUE(Settings::Save());
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << "garbage";
  Settings::ResetForTest();
  new_log_lines();
  load();
  EXPECT_EQ(g_settings.max_ul_rate, 11);
  EXPECT_EQ(count_lines_with(new_log_lines(), "It has been recovered."), 1);
}

// Forty rounds, each forking a child that saves in a loop, killing it at a random moment, then
// requiring the file to load as a dict with the apps dict intact.
TEST_F(SettingsFileTest, KilledSavesNeverLeaveTheSettingsUnreadable) {
  BencodedDict d;
  d.set_dict("apps")->set_string("keep", "me");
  write_file(d);
  load();
  // A fixed seed gives the same kill delays on every run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // Saves as fast as it can, each with a new value, until it is killed.
      for (int64_t v = 1;; v++) {
        // The first value is 1001. The default log_size is 100, so a reloaded value above 1000 can
        // only come from one of these saves.
        g_settings.log_size = 1000 + v;
        Settings::Save();
        // The byte is sent after the first save returns. If the write fails the child exits with
        // 2, and the parent's read or WIFSIGNALED check then fails.
        if (v == 1 && write(ready[1], "x", 1) != 1) _exit(2);
      }
    }
    close(ready[1]);
    char c;
    // Blocks until a first save has completed, so the kill never lands before any file exists.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // A delay of 0 to 20000 microseconds spreads the kill over different points inside a save.
    usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    BencEntity loaded;
    // LoadFile reads the path directly, checking only what the killed child left on disk.
    ASSERT_TRUE(Settings::LoadFile(file().c_str(), loaded));
    ASSERT_TRUE(loaded.is_dict());
    EXPECT_GT(loaded.get_int64("log_size"), 1000);
    ASSERT_NE(loaded.get_dict("apps"), nullptr);
    EXPECT_EQ(loaded.get_dict("apps")->get_string("keep"), "me");
  }
}

namespace {
void count_five() { g_settings.zrt_raw_send_sm += 5; }
}  // namespace

// With zrt_raw_send_sm starting at 0, the hook adds 5 before each of the two writes, so the file
// holds 10. If the hook ran after writing, the file would hold 5.
TEST_F(SettingsFileTest, EverySaveRunsTheSaveHookFirst) {
  load();
  Settings::SetSaveHook(count_five);
  ASSERT_TRUE(Settings::Save());
  ASSERT_TRUE(Settings::Save());
  // Clears the hook so later saves in this process stop adding 5.
  Settings::SetSaveHook(nullptr);
  EXPECT_EQ(read_back().get_int64("zrt_raw_send_sm"), 10);
}
