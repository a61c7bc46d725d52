// A management console's policies against a sync manager of the test's own
// and a recording client: folder items with keys, path macros and
// preferences; extra folders kept, removed or removed with their files; a
// malformed or partly failing folder list that changes no folder; settings by
// name with refused values reported; the speed schedule, the clock offset and
// the servers; and the log upload an action asks for, against a loopback sink.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/ManagementPolicy.h"
#include "core/SettingsTransaction.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FilesControllerStrategy.h"
#include "files/SyncFilesController.h"
#include "foundation/BencJson.h"
#include "foundation/FoundationSettings.h"
#include "foundation/codecs.h"
#include "net/NetworkConfig.h"
#include "reports/FeedbackSender.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderConfig.h"
#include "tests/common/file_io.h"
#include "tests/core/sync_manager_support.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

namespace {

// Parses the text as JSON and expects the parser to finish with kOk. The parsed document is the
// first element of the result list. An empty entity is returned when there is no such element, so
// a bad text fails the expectation without crashing the test.
BencEntity Json(const std::string& text) {
  BencJson json(text.c_str(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(json.last_status(), JsonParser::kOk) << text;
  BencEntity* doc = json.result().list_at(0);
  return doc ? *doc : BencEntity();
}

// Gives the share id as hex text. The recording client stores share errors in this form, so tests
// compare them against hex_of of the key they used.
std::string hex_of(const FolderKey& key) {
  const Vector<uint8_t> id = key.GetShareId();
  return hex_encode(id.data, static_cast<size_t>(id.count)).c_str();
}

// The key text is turned into a key with no null check on the result, so this takes only text that
// parses as a key.
std::string hex_of(const qstring& key_text) { return hex_of(*CreateUnmanagedFolderKey(key_text.c_str())); }

// The management client as the policy sees it, recording what it is told.
class RecordingClient : public ManagementPolicyContext {
 public:
  // The state stays fixed, so a policy never sees the client in any other state.
  const char* StateName() const override { return "CONNECTED"; }
  int64_t PolicyId() const override { return policy_id; }
  const std::string& ManagementHost() const override { return host; }
  // Records each share error in the order it is sent, with the key as its share id in hex, so
  // read-only and read-write texts of one secret give the same entry.
  void SendShareError(const FolderKey& key, int code) override { share_errors.push_back({hex_of(key), code}); }
  void SetFolderConfig(std::shared_ptr<FolderConfig> c) override { config = std::move(c); }
  void SetEventsServerAddress(const std::string& address) override { events_servers.push_back(address); }
  // Keeps only the last code for each setting name and drops the message, so a test compares the
  // whole map against the codes it expects.
  void SendSettingError(const std::string& name, int code, const std::string&) override { setting_errors[name] = code; }

  int64_t policy_id = 7;
  // Carries a port, so the tests can check that the host put into texts loses its port, as
  // "console.example".
  std::string host = "console.example:8443";
  std::vector<std::pair<std::string, int>> share_errors;
  std::shared_ptr<FolderConfig> config;
  std::vector<std::string> events_servers;
  std::map<std::string, int> setting_errors;
};

}  // namespace

// Every test gets a fresh manager, a policy bound to it and a recording client. The policy's hooks
// feed it paths under the test's directory and count what it asks of the network and of
// announcements.
class ManagementPolicyTest : public SyncManagerTest {
 protected:
  // base is the resolved real path of the test directory, so paths built from it compare equal to
  // the paths folders report. Only home is created; downloads is handed out as a path and never
  // made.
  void SetUp() override {
    SyncManagerTest::SetUp();
    base = ResolveRealPath(dir.path().c_str()).c_str();
    ASSERT_EQ(mkdir((base + "/home").c_str(), 0700), 0);
    policy.hooks().home = [this] { return qstring((base + "/home").c_str()); };
    policy.hooks().downloads = [this] { return qstring((base + "/downloads").c_str()); };
    // Records the path of each folder the policy announces; the tests use the count to tell when a
    // label change reached the network.
    policy.hooks().announce = [this](SyncFolder& f) { announced.push_back(f.GetPath().c_str()); };
    policy.hooks().reapply_network = [this] { network_reapplied++; };
    // New folders ask the manager for its directory policy, as in the daemon.
    SetFolderHost(&manager);
  }
  // Undoes SetUp in reverse: the folder host is detached and folder configs are cleared before the
  // base fixture tears down the settings and storage.
  void TearDown() override {
    SetFolderHost(nullptr);
    FolderConfig::ClearAll();
    SyncManagerTest::TearDown();
  }

  // Runs the policy under the core lock, as the daemon does. The tests expect true only when the
  // whole policy was applied, and false when any part was refused.
  bool Apply(const std::string& json) {
    CoreLock lock;
    return policy.ApplyPolicy(client, Json(json));
  }
  // A folder of the manager made the way the user adds one, with a file.
  SyncFolder* Existing(const std::string& name, const qstring& key) {
    const std::string path = base + "/" + name;
    mkdir(path.c_str(), 0700);
    write_file(path + "/kept.txt", "data");
    int32_t error = 0;
    SyncFolder* f =
        manager.AddFolderWithSecret(path.c_str(), key.c_str(), &error, 1, false, kSyncFolderRegular, 0, false);
    EXPECT_EQ(error, 0) << name;
    return f;
  }
  // Looks a folder up by share id. Read-only and read-write texts of one secret therefore find the
  // same folder.
  SyncFolder* Find(const qstring& key) const {
    return manager.FindFolderByShareId(CreateUnmanagedFolderKey(key.c_str())->GetShareId());
  }
  // Puts the key and name in quotes with no escaping, so both must be plain text. `more` goes
  // inside the object and must begin with a comma.
  static std::string Item(const qstring& key, const std::string& name, const std::string& more = "") {
    return "{\"secret\": \"" + std::string(key.c_str()) + "\", \"name\": \"" + name + "\"" + more + "}";
  }
  // Joins the items with ", ". For example, items i1 and i2 give "[i1, i2]" under "folders", with
  // `extra` as the extra_folders value.
  std::string Folders(const std::vector<std::string>& items, const std::string& extra) {
    std::string list;
    for (const std::string& i : items) list += (list.empty() ? "" : ", ") + i;
    return "{\"m\": \"policy\", \"id\": 9, \"folders\": {\"items\": [" + list + "], \"extra_folders\": \"" + extra +
           "\"}}";
  }

  std::string base;
  // A directory outside the test's directory root.
  TempDir elsewhere;
  SyncManager manager;
  // Declared after the manager and bound to it, so it is constructed after the manager and
  // destroyed before it.
  ManagementPolicy policy{manager};
  RecordingClient client;
  std::vector<std::string> announced;
  // Counts the policy's requests to re-apply network settings; only a settings change that takes
  // effect should add one.
  int network_reapplied = 0;
};

TEST_F(ManagementPolicyTest, FolderItemsAreAddedAtTheirPathsWithTheirPreferences) {
  // An item without a path goes under this storage path, so the named item is expected at
  // base/storage/named.
  set_setting("folders_storage_path", (base + "/storage").c_str());
  const qstring rw = SyncSecret::GenerateV2();
  // The read-only text of a second, different secret, so the two items are distinct folders of
  // different kinds.
  const qstring ro = SyncSecret::Parse(SyncSecret::GenerateV2().c_str())->MakeReadOnlyText();
  // search_lan 0 is expected to turn off LAN broadcast and use_relay_server 1 to turn relay on.
  // The labels are expected sorted with the duplicate dropped, as {"a", "b"}.
  const std::string prefs =
      ", \"preferences\": {\"search_lan\": 0, \"use_relay_server\": 1, \"use_tracker\": false, "
      "\"labels\": [\"b\", \"a\", \"b\"]}";
  // The macro is replaced at its first occurrence only.
  ASSERT_TRUE(
      Apply(Folders({Item(rw, "ignored", ", \"path\": \"%HOME%/shared/%HOME%\"" + prefs), Item(ro, "named")}, "keep")));
  SyncFolder* first = Find(rw);
  SyncFolder* second = Find(ro);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(first->GetPath().c_str()), base + "/home/shared/%HOME%");
  EXPECT_EQ(std::string(second->GetPath().c_str()), base + "/storage/named");
  EXPECT_TRUE(first->IsWritable());
  EXPECT_FALSE(second->IsWritable());
  const DiscoverySettings& d = first->GetDiscoverySettings();
  EXPECT_FALSE(d.use_lan_broadcast);
  EXPECT_TRUE(d.use_relay);
  EXPECT_FALSE(d.use_tracker);
  EXPECT_EQ(d.labels, (std::vector<qstring>{"a", "b"}));
  // After the first apply exactly one announcement is expected.
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_TRUE(client.share_errors.empty());

  // The same labels in another order announce nothing; other labels do, and
  // preferences left out take the folder defaults.
  struct Step {
    const char* labels;
    size_t announced;
  };
  // Traced from {a, b}: ["a","b"] and ["b","a"] are the same set, so the count stays at 1; ["a"]
  // makes it 2; [] makes it 3.
  const Step steps[] = {{"[\"a\", \"b\"]", 1}, {"[\"b\", \"a\"]", 1}, {"[\"a\"]", 2}, {"[]", 3}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.labels);
    const std::string item = Item(rw, "x",
                                  std::string(", \"path\": \"%HOME%/shared/%HOME%\", \"preferences\": "
                                              "{\"labels\": ") +
                                      s.labels + "}");
    ASSERT_TRUE(Apply(Folders({item, Item(ro, "named")}, "keep")));
    EXPECT_EQ(announced.size(), s.announced);
    // This item leaves out search_lan and use_tracker, so both are expected back at their default
    // of on.
    EXPECT_TRUE(first->GetDiscoverySettings().use_lan_broadcast);
    EXPECT_TRUE(first->GetDiscoverySettings().use_tracker);
  }
  // Re-applying the same keys reuses the existing folders instead of adding new ones.
  EXPECT_EQ(manager.GetFolders().size(), 2u);
}

TEST_F(ManagementPolicyTest, AnExistingFolderMovesToThePolicysPathWithinTheDirectoryPolicy) {
  const qstring key = SyncSecret::GenerateV2();
  SyncFolder* folder = Existing("a", key);
  ASSERT_NE(folder, nullptr);
  // The root is set after the folder exists, so only the moves the policy asks for are checked
  // against it.
  ASSERT_TRUE(manager.SetDirectoryRoot(base.c_str()));
  struct Step {
    std::string path;
    std::string after;
  };
  // A move outside the root leaves the folder at base/moved and still counts as applied. The
  // trailing slash names the same folder, so nothing moves.
  const Step steps[] = {
      {base + "/moved", base + "/moved"},
      // Outside the directory root: the folder stays where it is, and the
      // policy still applies.
      {elsewhere / "x", base + "/moved"},
      {base + "/moved/", base + "/moved"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    EXPECT_TRUE(Apply(Folders({Item(key, "a", ", \"path\": \"" + s.path + "\"")}, "keep")));
    ASSERT_EQ(Find(key), folder);
    EXPECT_EQ(std::string(folder->GetPath().c_str()), s.after);
  }
  // The refused move created nothing outside the root.
  EXPECT_FALSE(file_exists(elsewhere / "x"));
}

// Flipping the key kind must reach the folder, its files controller's key, and both access modes,
// where 0 is writable and 1 is read-only. The folder must stay the same one at the same path
// throughout.
TEST_F(ManagementPolicyTest, AnExistingFolderTakesTheKeyKindThePolicyGives) {
  const qstring rw = SyncSecret::GenerateV2();
  const qstring ro = SyncSecret::Parse(rw.c_str())->MakeReadOnlyText();
  SyncFolder* folder = Existing("a", rw);
  ASSERT_NE(folder, nullptr);
  ASSERT_TRUE(folder->GetFilesController());
  const std::string path = folder->GetPath().c_str();
  struct Step {
    const char* what;
    qstring key;
    bool can_write;
  } steps[] = {
      {"read-only", ro, false},
      {"the same again", ro, false},
      {"read-write again", rw, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(Apply(Folders({Item(s.key, "a", ", \"path\": \"" + path + "\"")}, "keep")));
    // The folder is still found by the read-write key, because both texts share one share id.
    ASSERT_EQ(Find(rw), folder);
    EXPECT_EQ(folder->GetKey()->CanWrite(), s.can_write);
    EXPECT_EQ(folder->GetFilesController()->GetKey()->CanWrite(), s.can_write);
    const std::shared_ptr<FilesControllerStrategy>& strategy = folder->GetFilesController()->GetStrategy();
    ASSERT_TRUE(strategy);
    EXPECT_EQ(strategy->GetAccessMode(), s.can_write ? 0 : 1);
    EXPECT_EQ(folder->GetAccessMode(), s.can_write ? 0 : 1);
  }
  EXPECT_EQ(std::string(folder->GetPath().c_str()), path);
}

TEST_F(ManagementPolicyTest, ExtraFoldersAreKeptRemovedOrRemovedWithTheirFiles) {
  struct Case {
    const char* extra;
    bool removed;
    bool files_left;
  };
  // Only "keep" keeps extra folders. An empty or unknown value removes them from the list but
  // leaves their files, and only "remove_from_disk" also deletes the files.
  const Case cases[] = {
      {"keep", false, true}, {"", true, true}, {"anything", true, true}, {"remove_from_disk", true, false}};
  // Numbers the cases so each one adds its extra folder under a new name and does not meet the
  // previous case's files.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string name = "extra" + std::to_string(n++);
    const qstring extra_key = SyncSecret::GenerateV2();
    ASSERT_NE(Existing(name, extra_key), nullptr);
    const qstring named = SyncSecret::GenerateV2();
    EXPECT_TRUE(Apply(Folders({Item(named, "n", ", \"path\": \"" + base + "/named" + name + "\"")}, c.extra)));
    EXPECT_NE(Find(named), nullptr);
    EXPECT_EQ(Find(extra_key) == nullptr, c.removed);
    EXPECT_EQ(file_exists(base + "/" + name + "/kept.txt"), c.files_left);
    // Start the next case from the named folder alone.
    CoreLock lock;
    // Iterates over a copy of the folder list, because each removal changes the manager's own
    // list.
    for (SyncFolder* f : std::vector<SyncFolder*>(manager.GetFolders())) manager.RemoveFolder(f, false, false);
  }
}

TEST_F(ManagementPolicyTest, AMalformedOrPartlyFailingFolderListRemovesNoFolder) {
  const qstring a = SyncSecret::GenerateV2();
  const qstring b = SyncSecret::GenerateV2();
  ASSERT_NE(Existing("a", a), nullptr);
  ASSERT_NE(Existing("b", b), nullptr);
  // With the root at base, the item pointing into `elsewhere` is refused.
  ASSERT_TRUE(manager.SetDirectoryRoot(base.c_str()));
  const qstring fresh = SyncSecret::GenerateV2();
  const qstring outside = SyncSecret::GenerateV2();
  struct Case {
    const char* what;
    std::string policy;
  };
  // Every case must make Apply return false and leave a, b and b's file alone. This holds even for
  // the case that asks for remove_from_disk while one of its items is invalid.
  const Case cases[] = {
      {"folders without items", "{\"m\": \"policy\", \"id\": 9, \"folders\": {\"extra_folders\": \"\"}}"},
      {"items that are no list", "{\"m\": \"policy\", \"id\": 9, \"folders\": {\"items\": \"x\"}}"},
      {"folders that are no dictionary", "{\"m\": \"policy\", \"id\": 9, \"folders\": [1]}"},
      {"a policy that is no dictionary", "[{\"folders\": {\"items\": []}}]"},
      {"an invalid key",
       Folders({Item("not a key", "n"), Item(a, "a", ", \"path\": \"" + base + "/a\"")}, "remove_from_disk")},
      {"an item that is no dictionary", Folders({"5", Item(a, "a", ", \"path\": \"" + base + "/a\"")}, "")},
      {"a fresh folder beside one outside the directory root",
       Folders({Item(fresh, "n", ", \"path\": \"" + base + "/fresh\""),
                Item(outside, "n", ", \"path\": \"" + (elsewhere / "x") + "\"")},
               "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Apply(c.policy));
    EXPECT_NE(Find(a), nullptr);
    EXPECT_NE(Find(b), nullptr);
    EXPECT_TRUE(file_exists(base + "/b/kept.txt"));
  }
  // The items that could be applied were: the fresh folder is there, the one
  // outside the root is refused with a share error.
  EXPECT_NE(Find(fresh), nullptr);
  EXPECT_EQ(Find(outside), nullptr);
  ASSERT_EQ(client.share_errors.size(), 1u);
  EXPECT_EQ(client.share_errors[0].first, hex_of(outside));
  // The outside folder is reported once, as share error 108 under its share id.
  EXPECT_EQ(client.share_errors[0].second, 108);
  // No key text reaches the log.
  for (const std::string& line : new_log_lines()) EXPECT_EQ(line.find(a.c_str()), std::string::npos) << line;
}

TEST_F(ManagementPolicyTest, SettingsByNameStoreWhatIsAcceptableAndReportTheRest) {
  // Marks the settings as loaded before the policy stores any.
  Settings::MarkLoaded();
  const std::string before_port = setting_text("bind_port");
  // Of these values, log_size and disk_low_priority are expected stored. bind_port 80 is expected
  // refused as out of range, the unknown name as unrecognized, and update_server as read-only. Any
  // refusal makes the whole apply return false.
  EXPECT_FALSE(
      Apply("{\"m\": \"policy\", \"advanced_settings\": {\"log_size\": 250, \"disk_low_priority\": true, "
            "\"bind_port\": 80, \"no.such.setting\": 1, \"update_server\": \"http://elsewhere.example\", "
            "\"proxy.password\": \"hunter2\"}}"));
  EXPECT_EQ(setting_text("log_size"), "250");
  EXPECT_EQ(setting_text("disk_low_priority"), "true");
  EXPECT_EQ(setting_text("bind_port"), before_port);
  EXPECT_EQ(setting_text("update_server"), "");
  EXPECT_EQ(client.setting_errors, (std::map<std::string, int>{{"bind_port", kRecordRangeError},
                                                               {"no.such.setting", kRecordUnrecognized},
                                                               {"update_server", kRecordReadOnly}}));
  // The accepted changes ask for the network to be re-applied exactly once.
  EXPECT_EQ(network_reapplied, 1);
  // The accepted value is persisted in settings.dat, not only held in memory.
  EXPECT_NE(read_file(dir / "settings.dat").find("log_size"), std::string::npos);
  const std::vector<std::string> lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "Settings: changed \"log_size\""), 1);
  EXPECT_EQ(count_lines_with(lines, "Settings: invalid option key name: \"no.such.setting\""), 1);
  EXPECT_EQ(count_lines_with(lines, "not all advanced settings were applied"), 1);
  // The proxy password never appears in the log.
  for (const std::string& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;

  // Values already in place change nothing and leave the network alone.
  EXPECT_TRUE(Apply("{\"m\": \"policy\", \"advanced_settings\": {\"log_size\": \"250\"}}"));
  EXPECT_EQ(network_reapplied, 1);
}

TEST_F(ManagementPolicyTest, ScheduleClockAndServers) {
  Scheduler& schedule = manager.GetBandwidthScheduler();
  // A rule for day 2 from hour 8 up to hour 10. With ts 0, no clock offset is expected to be set.
  ASSERT_TRUE(
      Apply("{\"m\": \"policy\", \"ts\": 0, \"schedule\": [{\"day\": 2, \"start\": 8, \"end\": 10, "
            "\"down_limit\": 0, \"up_limit\": 50}]}"));
  EXPECT_TRUE(schedule.enabled());
  EXPECT_EQ(schedule.rule(2, 9).upload, 50);
  EXPECT_EQ(schedule.rule(2, 9).download, 0);
  // The end hour is exclusive: at hour 10 no rule applies, and the upload limit reads -1.
  EXPECT_EQ(schedule.rule(2, 10).upload, -1);
  EXPECT_EQ(manager.GetActiveWarnings().TimeOffset(), 0);

  // A console clock 1000 s behind gives an offset of about 1000, allowing 5 s for the test's run.
  // The empty schedule turns the scheduler off.
  ASSERT_TRUE(Apply("{\"m\": \"policy\", \"schedule\": [], \"ts\": " + std::to_string(time(nullptr) - 1000) + "}"));
  EXPECT_FALSE(schedule.enabled());
  EXPECT_NEAR(manager.GetActiveWarnings().TimeOffset(), 1000, 5);

  // Empty or missing lists change nothing; the events server's host is the
  // configured host without its port, put in once.
  ASSERT_TRUE(Apply("{\"m\": \"policy\", \"connectivity_settings\": {\"trackers\": \"\", \"relays\": 5}}"));
  EXPECT_EQ(client.config, nullptr);
  EXPECT_TRUE(client.events_servers.empty());
  ASSERT_TRUE(
      Apply("{\"m\": \"policy\", \"connectivity_settings\": {\"trackers\": \"10.0.0.1:4000;;\", "
            "\"events_servers\": \"https://{MANAGEMENT_HOST}/e/{MANAGEMENT_HOST}\"}}"));
  ASSERT_NE(client.config, nullptr);
  EXPECT_EQ(client.config->trackers().entries().size(), 1u);
  EXPECT_EQ(client.events_servers, std::vector<std::string>{"https://console.example/e/{MANAGEMENT_HOST}"});
}

TEST_F(ManagementPolicyTest, PathMacrosAndTheManagementHost) {
  // With no storage path set, %FOLDERS_STORAGE% is expected to fall back to the downloads hook.
  set_setting("folders_storage_path", "");
  const std::string home = base + "/home";
  const std::string downloads = base + "/downloads";
  struct Case {
    const char* in;
    std::string out;
  };
  // Each macro is replaced at its first occurrence only, and the match is case-sensitive, so
  // %home% is left as it is. Two macros side by side are both expanded.
  const Case cases[] = {
      {"%HOME%/a/%HOME%", home + "/a/%HOME%"},       {"%DOWNLOADS%/x", downloads + "/x"},
      {"%FOLDERS_STORAGE%/y", downloads + "/y"},     {"/plain/%home%", "/plain/%home%"},
      {"%FOLDERS_STORAGE%%HOME%", downloads + home},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(policy.ExpandPathMacros(c.in).c_str()), c.out) << c.in;
  // The folders storage is taken once and kept.
  set_setting("folders_storage_path", "/elsewhere");
  // The storage path read by the earlier expansion is kept, so the new setting has no effect.
  EXPECT_EQ(std::string(policy.FoldersStorage().c_str()), downloads);

  struct HostCase {
    const char* host;
    const char* text;
    const char* out;
  };
  // The port is dropped after the last colon only when the host has one. A bracketed IPv6 address
  // keeps its brackets with or without a port, and a bare IPv6 address is kept whole.
  const HostCase hosts[] = {
      {"console:8443", "https://{MANAGEMENT_HOST}/a/{MANAGEMENT_HOST}", "https://console/a/{MANAGEMENT_HOST}"},
      {"console", "{MANAGEMENT_HOST}", "console"},
      {"console:1", "no placeholder", "no placeholder"},
      {"[::1]:3000", "https://{MANAGEMENT_HOST}:8443/", "https://[::1]:8443/"},
      {"[2001:db8::7]", "{MANAGEMENT_HOST}", "[2001:db8::7]"},
      {"2001:db8::7", "{MANAGEMENT_HOST}", "2001:db8::7"},
  };
  for (const HostCase& h : hosts)
    EXPECT_EQ(std::string(ManagementPolicy::ReplaceManagementHost(h.host, h.text).c_str()), h.out) << h.text;
}

TEST_F(ManagementPolicyTest, OnlyACompleteUploadLogsActionStartsAnUpload) {
  std::vector<std::pair<std::string, std::string>> started;
  // Stands in for the real upload and reports it as started, so only the policy's choice of which
  // actions to take is tested.
  policy.hooks().upload_logs = [&started](const qstring& url, const qstring& token) {
    started.push_back({url.c_str(), token.c_str()});
    return true;
  };
  struct Case {
    const char* action;
    bool taken;
  };
  // Only the first case has all of m "action", action "upload_logs", a server and a token. Every
  // other case lacks one of these or is not a dictionary.
  const Case cases[] = {
      {"{\"m\": \"action\", \"action\": \"upload_logs\", \"server\": \"https://{MANAGEMENT_HOST}/up\", "
       "\"token\": \"t1\"}",
       true},
      {"{\"m\": \"action\", \"action\": \"upload_logs\", \"server\": \"https://h/up\"}", false},
      {"{\"m\": \"action\", \"action\": \"upload_logs\", \"token\": \"t\"}", false},
      {"{\"m\": \"action\", \"action\": \"reboot\", \"server\": \"https://h/up\", \"token\": \"t\"}", false},
      {"{\"m\": \"policy\", \"action\": \"upload_logs\", \"server\": \"https://h/up\", \"token\": \"t\"}", false},
      {"{\"m\": \"action\"}", false},
      {"[\"upload_logs\"]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.OnAction(client, Json(c.action)), c.taken) << c.action;
  // Exactly one upload started, with the console host put into the server URL without its port.
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"https://console.example/up", "t1"}}));
}

// The real upload: the log archives reach a loopback sink with the action's
// token, newest first.
TEST_F(ManagementPolicyTest, UploadLogsSendsTheLogArchivesWithTheToken) {
  // Network is started first, because the real upload runs over it.
  ASSERT_TRUE(network_init());
  TempDir logs;
  const int64_t now = time(nullptr);
  // The archive names carry times 200 s and 100 s in the past, which gives an order to check.
  const std::string older = "sync.log." + std::to_string(now - 200) + ".zip";
  const std::string newer = "sync.log." + std::to_string(now - 100) + ".zip";
  write_file(logs / older, "older archive");
  write_file(logs / newer, "newer archive");
  ASSERT_TRUE(log_open(logs.path().c_str(), "sync.log"));
  // Writes a line so the current log has content for the upload to rotate into an archive.
  log_error("a line of this run");

  // The sink answers every request with 200 and body "ok" and keeps what it received.
  httpsrv::Server sink(
      [](const std::string&, int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  // Port 9 is dropped when the host is put into the URL, which then takes the sink's own port.
  client.host = "127.0.0.1:9";
  const std::string action =
      "{\"m\": \"action\", \"action\": \"upload_logs\", \"server\": \"http://{MANAGEMENT_HOST}:" +
      std::to_string(sink.port) + "/upload\", \"token\": \"tok 1+2\"}";
  ASSERT_TRUE(policy.OnAction(client, Json(action)));
  // Waits, up to run_until's limit of 20000, until no feedback sender is running, and only then
  // closes the log.
  ASSERT_TRUE(nettest::run_until([] { return FeedbackSender::Running() == 0; }, 20000));
  log_close();

  std::vector<std::string> names;
  for (const std::string& request : sink.requests()) {
    // A request line is "METHOD target VERSION"; the target lies between the first two spaces.
    const size_t space = request.find(' ');
    const std::string target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    EXPECT_EQ(target.rfind("/upload?", 0), 0u) << target;
    std::map<std::string, std::string> query;
    const std::string rest = target.substr(target.find('?') + 1);
    // Looping while at <= size also reads the last pair. For "a=1&b=2": at 0 gives "a=1", at 4
    // finds no '&' and gives "b=2", and at 8 the loop ends.
    for (size_t at = 0; at <= rest.size();) {
      size_t amp = rest.find('&', at);
      if (amp == std::string::npos) amp = rest.size();
      const std::string pair = rest.substr(at, amp - at);
      qstring value(pair.substr(pair.find('=') + 1).c_str());
      // Values are URL-decoded before comparison, so the token must come back as "tok 1+2"
      // exactly.
      url_decode_string(value);
      query[pair.substr(0, pair.find('='))] = value.c_str();
      at = amp + 1;
    }
    EXPECT_EQ(query["token"], "tok 1+2");
    // Only requests that carry a sync.log. archive name are counted; the others are checked for
    // the token alone.
    if (query["file_name"].rfind("sync.log.", 0) == 0) names.push_back(query["file_name"]);
  }
  // The archive this upload rotated, then the older ones from the newest.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], newer);
  EXPECT_EQ(names[2], older);
}
