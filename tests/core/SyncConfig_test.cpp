// The configuration file: every error stops the load with its message, the
// values land where they belong, tunable values are checked as they are
// read, known hosts split at their last colon and reach the folder, the file is applied to the
// settings with first-run defaults, and the pid file keeps a second instance
// out.
#include "core/linux/src/SyncConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/SyncManager.h"
#include "core/linux/src/AdvancedSettings.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "runtime/settings.h"
#include "sync/FolderConfig.h"
#include "sync/KnownHosts.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/core/sync_config_support.h"

namespace {

// Every load error reported by SyncConfig starts with this text; the cases below compare only the
// part after it.
const char kPrefix[] = "Error while parsing config file: ";

TEST_F(SyncConfigTest, ErrorsStopTheLoadWithTheirMessage) {
  struct Case {
    const char* text;
    std::string error;
  };
  // Each row is a text that must fail to load and the message it must leave. The rows cover a key
  // in the wrong section, a wrong type, a bad or null value, an unknown key, a map or array where
  // neither is allowed, a cut-off file, a NUL, and web listen addresses.
  const Case cases[] = {
      {R"({"listen": "127.0.0.1:1"})", "Invalid key context: 'listen' must be in webui config section"},
      {R"({"webui": {"log_size": 5}})", "Invalid key context: 'log_size' must be in global config section"},
      {R"({"dir": "/x"})", "Invalid key context: 'dir' must be in folder config section"},
      {R"({"listening_port": "80"})", "Invalid key type: 'listening_port' must be integer"},
      {R"({"use_upnp": 1})", "Invalid key type: 'use_upnp' must be boolean"},
      {R"({"listening_port": 1.5})",
       std::string(string_fmt("Invalid value %f for key '%s'", 1.5, "listening_port").c_str())},
      {R"({"device_name": null})", "Invalid value for key 'device_name'"},
      {R"({"no_such_key": 1})", "Invalid key 'no_such_key'"},
      {R"({"device_name": {}})", "Invalid type of 'device_name'. Must not be map"},
      {R"({"webui": []})", "Invalid type of 'webui'. Must not be array"},
      {R"([1])", "Unexpected begin of array. Must be inside { }"},
      {R"({"device_name": "d")", "Unexpected end of config file (are you missing '}') ?"},
      {R"({"webui": {"directory_root_policy": "some"}})", "Invalid value 'some' for key 'directory_root_policy'"},
      {R"({"folder_config": {"trackers": [{"addr": "not an address"}]}})",
       "Invalid value 'not an address' for key 'addr'"},
      {R"({"folder_config": {"addr": "1.2.3.4:5"}})", "Invalid key 'addr'"},
      // Tunable and advanced values go through the settings' own checks.
      {R"({"external_port": 80})", "Invalid value '80' for key 'external_port'"},
      {R"({"peer_expiration_days": -1})", "Invalid value '-1' for key 'peer_expiration_days'"},
      {R"({"send_buf_size": "big"})", "Invalid key type: 'send_buf_size' must be integer"},
      // Numbers are checked before anything narrows them.
      {R"({"listening_port": 4294976184})", "Invalid value '4294976184' for key 'listening_port'"},
      {R"({"upload_limit": 2147483648})", "Invalid value '2147483648' for key 'upload_limit'"},
      {R"({"proxy_port": -1})", "Invalid value '-1' for key 'proxy_port'"},
      {R"({"peer_expiration_days": 2147483648})", "Invalid value '2147483648' for key 'peer_expiration_days'"},
      // A NUL would cut the text wherever it is used.
      {R"({"device_\u0000name": "d"})", "Invalid key 'device_': it holds a NUL character"},
      {R"({"device_name": "d\u0000x"})", "Invalid value for key 'device_name': it holds a NUL character"},
      {R"({"storage_path": ""})", "Storage path specified in config file is empty."},
      // The web port's address must be one it can listen on: an address and
      // a port (0: any free one) of 16 bits.
      {R"({"webui": {"listen": "127.0.0.1:99999"}})", "Invalid value '127.0.0.1:99999' for key 'listen'"},
      {R"({"webui": {"listen": "127.0.0.1"}})", "Invalid value '127.0.0.1' for key 'listen'"},
      {R"({"webui": {"listen": "127.0.0.1:"}})", "Invalid value '127.0.0.1:' for key 'listen'"},
      {R"({"webui": {"listen": "[::1]"}})", "Invalid value '[::1]' for key 'listen'"},
      {R"({"webui": {"listen": "::1"}})", "Invalid value '::1' for key 'listen'"},
      {R"({"webui": {"listen": "localhost:8888"}})", "Invalid value 'localhost:8888' for key 'listen'"},
      {R"({"webui": {"listen": "127.0.0.1:88a"}})", "Invalid value '127.0.0.1:88a' for key 'listen'"},
      // A browser's log-in ends the user name at its first colon.
      {R"({"webui": {"login": "a:b", "password": "pw"}})",
       "Invalid value 'a:b' for key 'login': a log-in name may not hold a colon"},
  };
  // A fresh SyncConfig for each case, so no error or value from one row is seen by the next.
  for (const Case& c : cases) {
    SyncConfig config;
    EXPECT_FALSE(LoadText(config, c.text)) << c.text;
    // error() holds the prefix followed by the case's own message, with nothing after it.
    EXPECT_EQ(std::string(config.error().c_str()), kPrefix + c.error) << c.text;
  }
  // A syntax error gives the reader's own message and where it is.
  SyncConfig config;
  // The second line lacks the colon between key and value, so the reader fails on syntax rather
  // than on a key check.
  EXPECT_FALSE(LoadText(config, "{\"device_name\": \"d1\",\n  \"use_upnp\" false}"));
  const std::string error = config.error().c_str();
  // rfind with a start of 0 only matches at the beginning, so this checks that the message starts
  // with the prefix.
  EXPECT_EQ(error.rfind(kPrefix, 0), 0u) << error;
  EXPECT_NE(error.find(" (line 2, column 18)"), std::string::npos) << error;

  // Addresses the web port can listen on pass.
  for (const char* listen : {"127.0.0.1:0", "127.0.0.1:65535", "[::1]:8888", "0.0.0.0:8888"}) {
    SyncConfig good;
    // Builds {"webui": {"listen": "<address>"}}. Port 0 and port 65535, the two ends of the range,
    // both pass, as do bracketed IPv6 and the any-address.
    EXPECT_TRUE(LoadText(good, std::string(R"({"webui": {"listen": ")") + listen + "\"}}")) << good.error().c_str();
    // A listen address that passes is stored exactly as written.
    EXPECT_STREQ(good.listen.c_str(), listen);
  }
}

TEST_F(SyncConfigTest, PathsThatDoNotExistAreRefused) {
  // Clearing the storage path first lets the check below show that a refused path leaves it unset.
  SetStoragePath("");
  SyncConfig storage;
  EXPECT_FALSE(LoadText(storage, R"({"storage_path": "/nonexistent/qv"})"));
  EXPECT_STREQ(storage.error().c_str(), "Storage path specified in config file does not exist.");
  EXPECT_TRUE(GetStoragePath().empty());

  SyncConfig root;
  EXPECT_FALSE(LoadText(root, R"({"webui": {"directory_root": "/nonexistent/qv"}})"));
  EXPECT_STREQ(root.error().c_str(), "Directory root path specified in config file does not exist.");

  SyncConfig missing;
  std::string path = dir / "absent.conf";
  // Load names the file in its message when the file cannot be opened. LoadText is not used here,
  // so the open step is the one tested.
  EXPECT_FALSE(missing.Load(path.c_str()));
  EXPECT_EQ(std::string(missing.error().c_str()), "Error while opening config file " + path);

  // The first storage folder set stays.
  SyncConfig first;
  // The stored storage path gets a trailing slash added to the folder given.
  ASSERT_TRUE(LoadText(first, "{\"storage_path\": \"" + dir.path() + "\"}"));
  EXPECT_EQ(std::string(GetStoragePath().c_str()), dir.path() + "/");
  SyncConfig second;
  // A second path still loads without error, but GetStoragePath keeps the first one.
  EXPECT_TRUE(LoadText(second, R"({"storage_path": "/"})"));
  EXPECT_EQ(std::string(GetStoragePath().c_str()), dir.path() + "/");
}

TEST_F(SyncConfigTest, ValuesLandInTheirSections) {
  SyncConfig config;
  // The text starts with a line comment before the opening brace, and the reader must skip it.
  ASSERT_TRUE(LoadText(config, R"(
    // comments are allowed
    {
      "device_name": "d1",
      "listening_port": 4000,
      "use_dht": true,
      "log_size": 5,
      "webui": {"listen": "127.0.0.1:9999", "login": "admin", "password": "pw",
                "dir_whitelist": ["a", "b"], "directory_root_policy": "belowroot"},
      "shared_folders": [
        {"secret": "AAAA", "dir": "/f1", "use_tracker": false,
         "known_hosts": ["[::1]:3000", "host:1"]},
        {"dir": "/no-secret"}
      ],
      "folder_config": {"trackers": [{"addr": "1.2.3.4:80"}, {"addr": "[::1]:81"}],
                        "relays": [{"addr": "5.6.7.8:90"}]},
      "management_server": {"host": "m", "cert_authority_fingerprint": "0aff"}
    })"))
      << config.error().c_str();
  EXPECT_STREQ(config.device_name.c_str(), "d1");
  EXPECT_EQ(config.listening_port, 4000);
  EXPECT_STREQ(config.listen.c_str(), "127.0.0.1:9999");
  EXPECT_TRUE(config.password_given);
  ASSERT_EQ(config.dir_whitelist.size(), 2u);
  EXPECT_STREQ(config.dir_whitelist[1].c_str(), "b");
  // The policy "belowroot" is stored as the number 1.
  EXPECT_EQ(config.directory_root_policy, 1);
  // The folder without a secret is left out; the load still succeeds.
  ASSERT_EQ(config.shared_folders.size(), 1u);
  const ConfigSharedFolder& f = config.shared_folders[0];
  EXPECT_STREQ(f.dir.c_str(), "/f1");
  EXPECT_FALSE(f.use_tracker);
  // use_relay_server is not in the file; it keeps its default of true.
  EXPECT_TRUE(f.use_relay_server);
  ASSERT_EQ(f.known_hosts.size(), 2u);
  // Known hosts are kept here as the text written; they are split only when the configuration is
  // applied to the folders.
  EXPECT_STREQ(f.known_hosts[0].c_str(), "[::1]:3000");
  EXPECT_EQ(config.trackers.size(), 2u);
  EXPECT_EQ(config.relays.size(), 1u);
  ASSERT_EQ(config.cert_authority_fingerprint.size(), 2);
  // The fingerprint "0aff" is read as hex pairs, giving two bytes: 0x0a and 0xff.
  EXPECT_EQ(config.cert_authority_fingerprint[1], 0xff);
  // This load leaves exactly one value waiting in AdvancedSettings; that value is not applied yet.
  EXPECT_EQ(AdvancedSettings::Instance().pending_count(), 1u);

  SyncConfig empty;
  // An empty text loads without error and still counts as loaded from a file.
  EXPECT_TRUE(LoadText(empty, ""));
  EXPECT_TRUE(empty.loaded_from_file());
}

// The outside services' addresses come from the configuration file alone
// (no interface may change them) and reach the settings when it is applied.
TEST_F(SyncConfigTest, OutsideServicesAreNamedInTheFile) {
  SyncConfig config;
  ASSERT_TRUE(LoadText(config, R"({"statistics_server": "https://stats.example",
                                   "update_server": "http://127.0.0.1:8080",
                                   "allow_plain_http": true})"))
      << config.error().c_str();
  // The three keys wait in AdvancedSettings until ApplyPending moves them into g_settings.
  EXPECT_EQ(AdvancedSettings::Instance().pending_count(), 3u);
  AdvancedSettings::Instance().ApplyPending();
  EXPECT_STREQ(g_settings.statistics_server.c_str(), "https://stats.example");
  EXPECT_STREQ(g_settings.update_server.c_str(), "http://127.0.0.1:8080");
  EXPECT_TRUE(g_settings.allow_plain_http);
  // Resets the settings so the server addresses set here do not reach later tests.
  Settings::ResetForTest();
}

TEST_F(SyncConfigTest, KnownHostsSplitAtTheLastColon) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // The split happens at the last colon, so the unbracketed "fe80::1:65535" gives host fe80::1 and
  // port 65535. Brackets are removed. The port must be all digits from 1 to 65535, and an empty
  // host, including "[]", fails.
  const Case cases[] = {
      {"example.org:3000", true, "example.org", 3000},
      {"10.0.0.1:1", true, "10.0.0.1", 1},
      {"[2001:db8::1]:3000", true, "2001:db8::1", 3000},
      {"fe80::1:65535", true, "fe80::1", 65535},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:-5", false, "", 0},
      {"host:12x", false, "", 0},
      {"host:", false, "", 0},
      {"no-port", false, "", 0},
      {":3000", false, "", 0},
      {"[]:3000", false, "", 0},
  };
  for (const Case& c : cases) {
    qstring host;
    uint16_t port = 0;
    EXPECT_EQ(SplitKnownHost(c.text, &host, &port), c.ok) << c.text;
    // On a failed split the host and port outputs are not checked.
    if (!c.ok) continue;
    EXPECT_STREQ(host.c_str(), c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_F(SyncConfigTest, ApplyUsesFirstRunDefaultsOnlyOnTheFirstRun) {
  // These values are set before the load; a later run's Apply must leave them as they are.
  set_setting("bind_port", "5555");
  set_setting("upnp", "false");
  SyncConfig later;
  ASSERT_TRUE(LoadText(later, R"({"log_size": 7})"));
  // With false (not the first run), Apply writes only the file's own keys: log_size becomes 7, and
  // bind_port and upnp are kept.
  later.Apply(false);
  EXPECT_EQ(setting_text("bind_port"), "5555");
  EXPECT_EQ(setting_text("upnp"), "false");
  EXPECT_EQ(setting_text("log_size"), "7");

  SyncConfig first;
  ASSERT_TRUE(LoadText(first, R"({"agree_to_EULA": "yes", "upload_limit": -3})"));
  // With true (the first run), bind_port is reset to 0 and upnp to true. upload_limit -3 gives a
  // max_ul_rate of 0. The EULA answer "yes" sets the agreed version to 1, and the web credentials
  // are marked as set.
  first.Apply(true);
  EXPECT_EQ(setting_text("bind_port"), "0");
  EXPECT_EQ(setting_text("upnp"), "true");
  EXPECT_EQ(setting_text("max_ul_rate"), "0");
  EXPECT_EQ(setting_text("agreed_userterms_version"), "1");
  EXPECT_EQ(setting_text("is_webui_credentials_set"), "true");
}

TEST_F(SyncConfigTest, FolderConfigListsBecomeTheDefaultConfiguration) {
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  ASSERT_TRUE(key);
  // Clears any default folder configuration left by an earlier test.
  FolderConfig::SetDefault(nullptr);
  SyncConfig lists;
  ASSERT_TRUE(LoadText(lists, R"({"folder_config": {"trackers": [{"addr": "1.2.3.4"}],
                                                   "relays": [{"addr": "5.6.7.8:90"}],
                                                   "mobile_push_proxies": [{"addr": "9.9.9.9:1"}]}})"));
  // Reading the log here drops its earlier lines, so the count after Apply sees only Apply's own
  // lines.
  new_log_lines();
  lists.Apply(false);
  EXPECT_EQ(count_lines_with(new_log_lines(), "not used yet"), 0);
  // The folder has no configuration of its own, so GetForFolder returns the default that Apply
  // built from the file's lists.
  std::shared_ptr<FolderConfig> c = FolderConfig::GetForFolder(*key);
  // A server without a port takes 3000; the configuration is never fetched.
  EXPECT_STREQ(string_fmt("%A", c->GetTracker(*key)).c_str(), "1.2.3.4:3000");
  EXPECT_STREQ(string_fmt("%A", c->GetRelay(*key, PeerID())).c_str(), "5.6.7.8:90");
  // A push proxy matches on its address even when the port differs (":1" in the file, ":2" here).
  EXPECT_TRUE(c->IsPushProxy(SockAddr::parse("9.9.9.9:2")));
  EXPECT_TRUE(c->loaded());
  EXPECT_LE(c->refresh(), 0);

  // A file without servers leaves the default as it was.
  SyncConfig none;
  ASSERT_TRUE(LoadText(none, R"({"folder_config": {"trackers": []}})"));
  none.Apply(false);
  // The same object is returned: an empty trackers list does not build a new default.
  EXPECT_EQ(FolderConfig::GetForFolder(*key), c);
  FolderConfig::SetDefault(nullptr);
  // Once the default is cleared, the tracker falls back to the any-address.
  EXPECT_EQ(FolderConfig::GetForFolder(*key)->GetTracker(*key), SockAddr::any());
}

TEST_F(SyncConfigTest, PidFileKeepsASecondInstanceOut) {
  const std::string pid = std::to_string(getpid());
  // The message ends with the pid of this process, the one holding the lock.
  const std::string running = "Can't lock pid file. It seems Corvenloft Sync is already running with pid " + pid;
  qstring error;
  {
    SyncConfig first;
    first.pid_file = (dir / "sync.pid").c_str();
    ASSERT_TRUE(first.LockPidFile(&error)) << error.c_str();
    // WritePid writes the pid followed by a newline, and only after LockPidFile has succeeded.
    first.WritePid();
    EXPECT_EQ(read_file(dir / "sync.pid"), pid + "\n");

    SyncConfig second;
    second.pid_file = first.pid_file;
    // The same file, already locked by first, refuses a second holder.
    EXPECT_FALSE(second.LockPidFile(&error));
    EXPECT_EQ(std::string(error.c_str()), running);
  }
  {
    // A pid file of its own elsewhere still leaves the storage folder locked,
    // and both files name the process.
    SyncConfig first;
    first.pid_file = (dir / "first.pid").c_str();
    ASSERT_TRUE(first.LockPidFile(&error)) << error.c_str();
    first.WritePid();
    EXPECT_EQ(read_file(dir / "first.pid"), pid + "\n");
    // sync.pid in the storage folder is written as well, even though first names a different pid
    // file.
    EXPECT_EQ(read_file(dir / "sync.pid"), pid + "\n");

    SyncConfig second;
    second.pid_file = (dir / "second.pid").c_str();
    // A different pid file does not get past the storage folder's lock.
    EXPECT_FALSE(second.LockPidFile(&error));
    EXPECT_EQ(std::string(error.c_str()), running);
  }

  // A link planted under the name is not followed.
  std::string link = dir / "link.pid";
  // The link points at a name that does not exist yet.
  ASSERT_EQ(symlink((dir / "target").c_str(), link.c_str()), 0);
  SyncConfig linked;
  linked.pid_file = link.c_str();
  EXPECT_FALSE(linked.LockPidFile(&error));
  // Opening through the link fails, and the message starts with the link's path.
  EXPECT_EQ(std::string(error.c_str()).rfind("Can't open pid file " + link + ". ", 0), 0u);
  struct stat st;
  // The link's target was never created, so opening the pid file did not follow the link.
  EXPECT_NE(stat((dir / "target").c_str(), &st), 0);
}

}  // namespace

TEST_F(SyncConfigTest, KnownHostsOfTheFileReachTheFolderSplitOnce) {
  const qstring key = SyncSecret::GenerateV2();
  const std::string folder_dir = dir / "shared";
  // The folder directory must exist on disk so the file's entry can be matched to the folder added
  // below.
  ASSERT_EQ(mkdir(folder_dir.c_str(), 0700), 0);
  SyncManager* manager = SyncManager::Instance();
  SyncFolder* folder = new SyncFolder(NormalizeFolderPath(folder_dir.c_str()).c_str(),
                                      CreateUnmanagedFolderKey(key.c_str()), kFolderAccessReadWrite, 1);
  // An existing host that the file's list must replace.
  folder->GetKnownHosts().AddHost("old.example", 1);
  {
    CoreLock lock;
    manager->AddFolderToList(folder);
  }

  SyncConfig config;
  // "bad" has no port and cannot be split, so only two of the three entries reach the folder.
  ASSERT_TRUE(LoadText(config, std::string(R"({"shared_folders": [{"dir": ")") + folder_dir + R"(", "secret": ")" +
                                   key.c_str() +
                                   R"(", "known_hosts": ["[2001:db8::1]:3000", "host.example:4000", "bad"]}]})"))
      << config.error().c_str();
  {
    CoreLock lock;
    // OnConfigLoaded runs under CoreLock. It matches the file's entry to the folder already in the
    // list by directory and secret.
    config.OnConfigLoaded();
  }
  ASSERT_EQ(manager->GetFolders().size(), 1u);
  const KnownHosts& hosts = manager->GetFolders()[0]->GetKnownHosts();
  EXPECT_TRUE(hosts.IsEnabled());
  ASSERT_EQ(hosts.Count(), 2);  // the file's list replaces the folder's
  EXPECT_STREQ(hosts.GetHost(0).host.c_str(), "2001:db8::1");
  // The brackets of the IPv6 address were removed when the entry was split.
  EXPECT_EQ(hosts.GetHost(0).port, 3000);
  EXPECT_STREQ(hosts.GetHost(1).host.c_str(), "host.example");
  EXPECT_EQ(hosts.GetHost(1).port, 4000);
  // Deletes the singleton so its folders do not carry over into the next test.
  SyncManager::DeleteInstance();
}

// A folder of the file that cannot be added is logged, whatever the reason;
// one already there among them.
TEST_F(SyncConfigTest, EveryFolderTheFileCannotAddIsLogged) {
  const qstring key = SyncSecret::GenerateV2();
  const std::string folder_dir = dir / "shared";
  ASSERT_EQ(mkdir(folder_dir.c_str(), 0700), 0);
  SyncManager* manager = SyncManager::Instance();
  {
    CoreLock lock;
    // The file's first entry names this same folder and secret, so adding it again fails.
    manager->AddFolderToList(new SyncFolder(NormalizeFolderPath(folder_dir.c_str()).c_str(),
                                            CreateUnmanagedFolderKey(key.c_str()), kFolderAccessReadWrite, 1));
  }
  // The parent directory is missing too, and the secret is not a key; each of these is reason
  // enough to refuse the entry.
  const std::string missing = dir / "missing/deeper";
  SyncConfig config;
  ASSERT_TRUE(LoadText(config, std::string(R"({"shared_folders": [{"dir": ")") + folder_dir + R"(", "secret": ")" +
                                   key.c_str() + R"("}, {"dir": ")" + missing + R"(", "secret": "not a key"}]})"))
      << config.error().c_str();
  // Capturing starts after the load, so only the lines written by OnConfigLoaded are counted.
  LogCapture capture;
  {
    CoreLock lock;
    config.OnConfigLoaded();
  }
  // Neither entry was added: the list still holds only the folder added before.
  EXPECT_EQ(manager->GetFolders().size(), 1u);
  qstring already;
  // Builds the expected text from the error code itself, so the check follows whatever text the
  // code has.
  get_error_message(already, SE_SM_ALREADY_ADDED);
  EXPECT_EQ(capture.Count("Error while adding folder " + folder_dir + ": " + already.c_str()), 1) << capture.Text();
  // Only the start of the line is matched, so whichever reason is given for the missing folder
  // counts, but it must be logged exactly once.
  EXPECT_EQ(capture.Count("Error while adding folder " + missing + ": "), 1) << capture.Text();
  SyncManager::DeleteInstance();
}
