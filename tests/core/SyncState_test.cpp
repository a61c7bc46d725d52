// The core state file "sync.dat": what a save writes and a load takes back,
// the fall-back to the backups, refused versions, the device identifier on a
// volume change, stored parts this build cannot use kept as they were read,
// a folder whose save fails, the periodic save of the seconds tick, and the
// event counter, never behind a number handed out.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "identity/UserIdentity.h"
#include "platform/ComputerName.h"
#include "runtime/FolderPaths.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/UsageCounters.h"
#include "sync/PeerID.h"
#include "tests/common/bencoded.h"
#include "tests/common/log_capture.h"
#include "tests/core/sync_manager_support.h"

namespace {

// Saves a state whose device name is `device` (loading what is there first,
// so that the previous file becomes the backup).
void SaveStateWithDevice(const char* device) {
  SyncManager m;
  m.LoadConfig();
  m.SetDeviceName(device);
  CoreLock lock;
  ASSERT_TRUE(m.SaveConfig());
}

qstring LoadedDevice() {
  SyncManager m;
  m.LoadConfig();
  return m.GetDeviceName();
}

int CountFilesEndingIn(const std::string& dir, const std::string& suffix) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) n++;
    }
    closedir(d);
  }
  return n;
}

void SetStoredPeerId(const uint8_t* bytes, size_t length) {
  SettingBlob& blob = g_settings.peer_id;
  free(blob.data);
  blob.data = static_cast<uint8_t*>(malloc(length));
  memcpy(blob.data, bytes, length);
  blob.length = length;
}

}  // namespace

TEST_F(SyncManagerTest, StateFileIsWrittenAndLoadedAgain) {
  {
    SyncManager m;
    m.LoadConfig();  // nothing there: a first start writes the file at once
    EXPECT_TRUE(Exists(state_path));
    EXPECT_EQ(m.GetDeviceName(), qstring(GetComputerName()));
    EXPECT_EQ(Stat::EventCount("syncBasic", "install"), 1u);
    m.SetDeviceName("d1");
    m.PauseAll();
    CoreLock lock;
    for (int i = 0; i < 41; i++) m.NextEventId();
    ASSERT_TRUE(m.SaveConfig());
  }

  std::string raw = read_file(state_path);
  EXPECT_EQ(raw.rfind("d10:.fileguard40:", 0), 0u);
  // The keys in the order they are written.
  const char* order[] = {"7:version5:2.3.7", "9:volume_id", "6:device2:d1",      "13:next_event_idi",
                         "6:pausedi1e",      "7:foldersle", "14:folder_configs", "15:access_requests",
                         "13:notifications", "4:stat"};
  size_t at = 0;
  for (const char* key : order) {
    size_t found = raw.find(key, at);
    EXPECT_NE(found, std::string::npos) << key;
    if (found != std::string::npos) at = found;
  }
  BencEntity state = ReadState(state_path);
  ASSERT_TRUE(state.is_dict());
  EXPECT_EQ(state.get_string("version"), "2.3.7");
  EXPECT_EQ(state.get_string("device"), "d1");
  // The stored counter covers every number handed out.
  const int64_t stored = state.get_int64("next_event_id", 0);
  EXPECT_GE(stored, 41);

  SyncManager again;
  RecordingListener listener;
  again.AddListener(&listener, "test");
  again.LoadConfig();
  EXPECT_TRUE(again.IsReady());
  EXPECT_EQ(again.GetDeviceName(), "d1");
  EXPECT_TRUE(again.IsPaused());
  {
    CoreLock lock;
    EXPECT_EQ(again.NextEventId(), stored + 1);
  }
  EXPECT_EQ(listener.events, (std::vector<std::string>{"before-folders", "config-loaded"}));
  EXPECT_EQ(Stat::EventCount("syncBasic", "install"), 1u);
}

TEST_F(SyncManagerTest, FirstStartWritesTheConfiguredDeviceName) {
  SyncManager m;
  m.SetFirstStartDeviceName("configured");
  m.LoadConfig();
  EXPECT_EQ(m.GetDeviceName(), "configured");
  EXPECT_EQ(ReadState(state_path).get_string("device"), "configured");
}

TEST_F(SyncManagerTest, DamagedStateFallsBackToItsBackups) {
  struct Case {
    const char* what;
    void (*damage)(SyncManagerTest* t);
    const char* device;  // expected after loading; null: the computer's name
    bool bad_copy;       // a copy of a damaged file is kept
  };
  const Case cases[] = {
      {"flipped byte in the current file: the previous copy",
       [](SyncManagerTest* t) {
         std::string raw = read_file(t->state_path);
         size_t at = raw.find("6:device6:second");
         ASSERT_NE(at, std::string::npos);
         raw[at + 10] = 'S';
         t->WriteBytes(t->state_path, raw);
       },
       "first", true},
      {"current file gone, an unfinished save left: the new copy",
       [](SyncManagerTest* t) {
         ASSERT_EQ(rename(t->state_path.c_str(), (t->state_path + ".new").c_str()), 0);
         unlink((t->state_path + ".old").c_str());
       },
       "second", false},
      {"only a damaged copy is left: its content rather than nothing",
       [](SyncManagerTest* t) {
         unlink((t->state_path + ".old").c_str());
         std::string raw = read_file(t->state_path);
         raw[raw.find("6:device6:second") + 10] = 'S';
         t->WriteBytes(t->state_path, raw);
       },
       "Second", true},
      {"nothing readable: a first start, the damaged files kept aside",
       [](SyncManagerTest* t) {
         t->WriteBytes(t->state_path, "d7:version");
         t->WriteBytes(t->state_path + ".old", "not bencode");
       },
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", ".new", ".old"}) unlink((state_path + suffix).c_str());
    SaveStateWithDevice("first");
    SaveStateWithDevice("second");
    c.damage(this);
    int bad_before = CountFilesEndingIn(dir.path(), ".bad");
    qstring device = LoadedDevice();
    EXPECT_EQ(device, c.device ? qstring(c.device) : qstring(GetComputerName()));
    EXPECT_EQ(CountFilesEndingIn(dir.path(), ".bad") > bad_before, c.bad_copy);
  }
}

TEST_F(SyncManagerTest, WhatThisBuildCannotUseIsWrittenBackAsRead) {
  // A user identity and a management state this build has no use for yet.
  SaveStateWithDevice("d1");
  BencEntity state = ReadState(state_path);
  ASSERT_TRUE(state.is_dict());
  BencEntity* identity = state.set_dict("identity");
  identity->set_string("id", "user-1", -1);
  identity->set_dict("keys")->set_int("k", 7);
  state.set_dict("SIT")->set_string("context", "ctx", -1);
  WriteBytes(state_path, bencoded(state));

  {
    SyncManager m;
    m.LoadConfig();
    {
      CoreLock lock;
      ASSERT_TRUE(m.SaveConfig());
    }
    m.DoShutdown();
  }
  BencEntity saved = ReadState(state_path);
  ASSERT_TRUE(saved.is_dict());
  for (const char* key : {"identity", "SIT"}) {
    ASSERT_NE(saved.find(key), nullptr) << key;
    EXPECT_EQ(bencoded(*saved.find(key)), bencoded(*state.find(key))) << key;
  }
  // The shutdown saved the sync history beside the state.
  BencEntity history = ReadState(dir.path() + "/history.dat");
  ASSERT_TRUE(history.is_dict());
  EXPECT_NE(history.get_list("events"), nullptr);
}

// A valid identity set on one run is the identity of the next: its private
// keys go to "sync.dat" (private to the user, in a private storage folder)
// and nowhere in the log.
TEST_F(SyncManagerTest, AValidIdentityIsKeptInTheStateFileAndNeverLogged) {
  LogCapture capture;
  new_main_log_lines();
  auto identity = std::make_shared<UserIdentity>("user");
  ASSERT_TRUE(identity->IsValid());
  {
    SyncManager m;
    m.LoadConfig();
    ASSERT_EQ(m.SetIdentity(identity), 0);
    {
      CoreLock lock;
      ASSERT_TRUE(m.SaveConfig());
    }
    m.DoShutdown();
  }
  {
    SyncManager m;
    m.LoadConfig();
    ASSERT_NE(m.GetIdentity(), nullptr);
    EXPECT_EQ(m.GetIdentity()->GetId(), identity->GetId());
    EXPECT_TRUE(m.GetIdentity()->HasPrivateKeys());
    CoreLock lock;
    ASSERT_TRUE(m.SaveConfig());
  }
  struct stat file = {}, folder = {};
  ASSERT_EQ(stat(state_path.c_str(), &file), 0);
  ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 077, 0u);
  EXPECT_EQ(folder.st_mode & 077, 0u);

  // The private keys' bytes, raw and as hexadecimal or Base32 text.
  BencEntity saved;
  saved.init_dict();
  ASSERT_TRUE(identity->Save(saved));
  std::string log = capture.Text() + new_main_log_lines() + read_file(dir.path() + "/sync.log");
  EXPECT_NE(log.find(identity->GetId().c_str()), std::string::npos);
  const BencEntity* secret = saved.find("private_keys");
  ASSERT_NE(secret, nullptr);
  for (const char* key : {"access", "authority", "file"}) {
    size_t n = 0;
    const char* bytes = secret->find(key)->get_bytes(&n);
    ASSERT_GE(n, 32u);
    // The last 32 bytes: the seed itself, or the CRT coefficient of an RSA key.
    std::string tail(bytes + n - 32, 32);
    for (const std::string& form : {tail, std::string(hex_encode(tail.data(), 32).c_str()),
                                    std::string(base32_encode(tail.data(), 32).c_str())}) {
      std::string lower = form;
      for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(log.find(form), std::string::npos) << key;
      EXPECT_EQ(log.find(lower), std::string::npos) << key;
    }
  }
}

TEST_F(SyncManagerTest, AFolderWhoseSaveFailsIsWrittenAsLastSavedAndTheFileLoads) {
  class FailingFolder : public SyncFolder {
   public:
    using SyncFolder::SyncFolder;
    bool fail = false;
    bool Save(SyncSerializer& out) override {
      if (!fail) return SyncFolder::Save(out);
      out.WriteString("folder_id");  // a part written, then the failure
      out.WriteInt64(1);
      return false;
    }
  };
  const std::string base = ResolveRealPath(dir.path().c_str()).c_str();
  for (const char* d : {"/a", "/b"}) ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0);
  auto make = [&](const char* d, uint64_t id) {
    return new FailingFolder(NormalizeFolderPath((base + d).c_str()).c_str(),
                             CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), kFolderAccessReadWrite, id);
  };
  {
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    FailingFolder* failing = make("/a", 11);
    m.AddFolderToList(failing);
    m.AddFolderToList(make("/b", 12));
    ASSERT_TRUE(m.SaveConfig());
    // A change that the failing save never gets to write.
    failing->GetKnownHosts().AddHost("h", 1);
    failing->fail = true;
    ASSERT_TRUE(m.SaveConfig());
  }
  SyncManager m;
  m.LoadConfig();
  CoreLock lock;
  ASSERT_EQ(m.GetFolders().size(), 2u);
  std::vector<uint64_t> ids;
  for (SyncFolder* f : m.GetFolders()) {
    ids.push_back(f->GetId());
    EXPECT_EQ(f->GetKnownHosts().Count(), 0) << f->GetId();
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{11, 12}));
}

TEST_F(SyncManagerTest, AFreshStateThatCannotBeSavedAsksToStop) {
  // The new copy cannot be written: a folder is in its place.
  ASSERT_EQ(mkdir((state_path + ".new").c_str(), 0700), 0);
  static int code = -1;
  static std::string message;
  SyncManager m;
  m.hooks().stop_process = [](int c, const char* text) {
    code = c;
    message = text;
  };
  m.LoadConfig();
  EXPECT_EQ(code, 1);
  EXPECT_NE(message.find("Can't save the state files in the storage folder " + dir.path()), std::string::npos)
      << message;
  EXPECT_FALSE(Exists(state_path));
}

TEST_F(SyncManagerTest, StateFileBehindASymbolicLinkIsNeitherReadNorWrittenThrough) {
  SaveStateWithDevice("planted");
  std::string outside = dir.path() + "/outside.dat";
  ASSERT_EQ(rename(state_path.c_str(), outside.c_str()), 0);
  unlink((state_path + ".old").c_str());
  ASSERT_EQ(symlink(outside.c_str(), state_path.c_str()), 0);
  std::string planted = read_file(outside);

  EXPECT_EQ(LoadedDevice(), qstring(GetComputerName()));
  EXPECT_EQ(read_file(outside), planted);
  struct stat st;
  ASSERT_EQ(lstat(state_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SyncManagerTest, StateOfAnUnsupportedVersionIsSkipped) {
  struct Case {
    const char* version;  // null: no version key
    bool read;
  };
  const Case cases[] = {{"1.0.89", false}, {"1.0.90", true}, {"2.3.7", true}, {nullptr, false}, {"0.9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "none");
    BencodedDict state;
    if (c.version) state.set_string("version", c.version);
    state.set_string("device", "old-device");
    state.set_int64("next_event_id", 7);
    WriteBytes(state_path, bencoded(state));
    for (const char* suffix : {".new", ".old"}) unlink((state_path + suffix).c_str());

    SyncManager m;
    new_log_lines();
    m.LoadConfig();
    std::vector<std::string> lines = new_log_lines();
    EXPECT_EQ(count_lines_with(lines, "Unsupported config file version, skipping it"), c.read ? 0 : 1);
    EXPECT_EQ(count_lines_with(lines, std::string("Loading config file version ") + (c.version ? c.version : "") +
                                          ", current version 2.3.7"),
              1);
    EXPECT_EQ(m.GetDeviceName(), c.read ? qstring("old-device") : qstring(GetComputerName()));
    bool other = c.version && std::string(c.version) != "2.3.7";
    EXPECT_EQ(Stat::EventCount("syncBasic", "upgrade"), other || !c.version ? 1u : 0u);
    Stat::ResetForTest();
    // A skipped file is replaced by the state of a first start.
    EXPECT_EQ(ReadState(state_path).get_string("device"), c.read ? qstring("old-device") : qstring(GetComputerName()));
  }
}

TEST_F(SyncManagerTest, VolumeChangeGivesANewDeviceId) {
  uint8_t stored[20];
  for (int i = 0; i < 20; i++) stored[i] = static_cast<uint8_t>(0xA0 + i);
  stored[0] = 16;  // drawn by this generation
  struct Case {
    const char* what;
    const char* stored_volume;  // null: no "volume_id"
    const char* current_volume;
    size_t stored_length;
    bool new_id;
    bool volume_message;
  };
  const Case cases[] = {
      {"another volume", "1111-AAAA", "2222-BBBB", 20, true, true},
      {"the same volume", "1111-AAAA", "1111-AAAA", 20, false, false},
      {"no volume recorded", nullptr, "1111-AAAA", 20, false, false},
      {"the volume cannot be told now", "1111-AAAA", "", 20, false, false},
      {"the volume could not be told then", "", "1111-AAAA", 20, false, false},
      {"stored id of the wrong length", "1111-AAAA", "1111-AAAA", 5, true, false},
  };
  static const char* current;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetStoredPeerId(stored, c.stored_length);
    uint8_t stale[20] = {0};
    foundation_settings::set_peer_id(stale);
    BencodedDict state;
    state.set_string("version", "2.3.7");
    state.set_string("device", "d");
    if (c.stored_volume) state.set_string("volume_id", c.stored_volume);
    WriteBytes(state_path, bencoded(state));

    new_log_lines();
    current = c.current_volume;
    SyncManager m;
    m.hooks().volume_id = [] { return qstring(current); };
    m.LoadConfig();
    std::vector<std::string> lines = new_log_lines();
    EXPECT_EQ(count_lines_with(lines, "Volume change detected. Generate new PeerID"), c.volume_message ? 1 : 0);
    PeerID now = SyncManager::GetMyPeerId();
    EXPECT_EQ(now != PeerID(stored), c.new_id);
    EXPECT_TRUE(now.IsCurrentGeneration());
    ASSERT_EQ(g_settings.peer_id.length, 20u);
    EXPECT_EQ(memcmp(g_settings.peer_id.data, now.data(), 20), 0);
    EXPECT_EQ(count_lines_with(lines, "My PeerID: " + std::string(hex_encode(now.data(), 20).c_str())), 1);
    // The next save records the volume of this run.
    CoreLock lock;
    ASSERT_TRUE(m.SaveConfig());
    EXPECT_EQ(ReadState(state_path).get_string("volume_id"), c.current_volume);
  }
}

TEST_F(SyncManagerTest, AnIdOfAnOlderGenerationIsMarkedCurrentAtLoad) {
  uint8_t stored[20];
  for (int i = 0; i < 20; i++) stored[i] = static_cast<uint8_t>(3 + i);
  SetStoredPeerId(stored, sizeof stored);
  BencodedDict state;
  state.set_string("version", "2.3.7");
  WriteBytes(state_path, bencoded(state));

  SyncManager m;
  m.LoadConfig();
  PeerID now = SyncManager::GetMyPeerId();
  EXPECT_EQ(now.data()[0], 16);
  EXPECT_EQ(memcmp(now.data() + 1, stored + 1, 19), 0);
  ASSERT_EQ(g_settings.peer_id.length, 20u);
  EXPECT_EQ(memcmp(g_settings.peer_id.data, now.data(), 20), 0);
}

TEST_F(SyncManagerTest, TickSavesChangedStateOnlyAfterTheSaveInterval) {
  SaveStateWithDevice("d1");
  FakeClock clock;
  SyncManager m;
  m.LoadConfig();
  ASSERT_EQ(g_settings.config_save_interval, 600);
  auto tick = [&m] {
    CoreLock lock;
    m.SecondsTick();
  };
  auto written = [this] {
    bool there = Exists(state_path);
    unlink(state_path.c_str());
    return there;
  };
  unlink(state_path.c_str());

  tick();  // the first tick after loading only notes what was loaded
  EXPECT_FALSE(written());
  clock.advance_seconds(601);
  tick();  // nothing changed
  EXPECT_FALSE(written());

  BencodedDict stats;
  stats.set_int("counter", 5);
  Stat::LoadState(&stats);
  clock.advance_seconds(601);
  tick();  // statistics alone never cause a write
  EXPECT_FALSE(written());

  m.SetDeviceName("renamed");
  clock.advance_seconds(300);
  tick();
  EXPECT_FALSE(written());
  clock.advance_seconds(301);
  tick();
  EXPECT_EQ(ReadState(state_path).get_string("device"), "renamed");
  EXPECT_TRUE(written());

  m.SetDeviceName("forced");
  m.ForceConfigSave();
  tick();
  EXPECT_EQ(ReadState(state_path).get_string("device"), "forced");

  // A lower layer's request to save soon is taken by the next tick.
  m.SetDeviceName("requested");
  RequestStateSave();
  tick();
  EXPECT_EQ(ReadState(state_path).get_string("device"), "requested");
}

TEST_F(SyncManagerTest, EventNumbersAreNeverHandedOutTwiceAcrossRestartsAndCrashes) {
  constexpr int64_t kBlock = EventCounter::kReserveBlock;
  BencodedDict saved;
  saved.set_string("version", "2.3.7");
  saved.set_int64("next_event_id", 41);
  WriteBytes(state_path, bencoded(saved));
  {
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    EXPECT_EQ(m.NextEventId(), 42);
    // The reservation reached the file before any number of it was used.
    EXPECT_GE(ReadState(state_path).get_int64("next_event_id", 0), 42 + kBlock / 2);
  }
  // Each round is a new process after a kill: the manager goes without its
  // orderly stop, and the next one reads what the last left on disk.
  FakeClock clock;
  int64_t last = 42;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EventCounter::ResetForTest();
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    EXPECT_GT(m.NextEventId(), last);
    // Past half a block: the next tick writes the new reservation at once,
    // long before the save interval.
    for (int64_t i = 0; i <= kBlock / 2; i++) last = m.NextEventId();
    clock.advance_seconds(1);
    m.SecondsTick();
    EXPECT_GT(ReadState(state_path).get_int64("next_event_id", 0), last);
  }
}

TEST_F(SyncManagerTest, AStateFileThatCannotBeBackedUpIsNeverWrittenOver) {
  // An older major version whose backup fails (no room for it): the manager
  // takes nothing over, hands the end to the core main, and writes nothing.
  BencEntity old_state;
  old_state.init_dict();
  old_state.set_string("version", "1.4.117");
  std::string written = bencoded(old_state);
  WriteBytes(state_path, written);
  SetBackupFreeSpaceProbeForTest([](const char*) -> int64_t { return 0; });
  static int exit_code = -1;
  exit_code = -1;
  {
    SyncManager m;
    m.hooks().exit_process = [](int code) { exit_code = code; };
    m.LoadState();
    EXPECT_EQ(exit_code, 1);
    EXPECT_FALSE(m.IsReady());
    CoreLock lock;
    EXPECT_FALSE(m.SaveConfig());
    EXPECT_FALSE(m.SaveConfigIfChanged());
  }
  SetBackupFreeSpaceProbeForTest(nullptr);
  EXPECT_EQ(read_file(state_path), written);
}

// The usage figures that the lower layers grow ("direct" and "relay" bytes,
// "ppr" pings, "tpr" tracker lists)
// go on from the totals of the state file and are written back with the
// rest of "stat".
TEST_F(SyncManagerTest, UsageFiguresGrowFromTheStoredTotals) {
  BencodedDict stored;
  stored.set_int64("direct", 100);
  stored.set_int64("ppr", 3);
  stored.set_int64("relay", 7);
  Stat::LoadState(&stored);
  usage_count(UsageCounter::kDirect, 5);
  usage_count(UsageCounter::kPingsReceived);
  usage_count(UsageCounter::kRelay, 2);
  usage_count(UsageCounter::kTrackerPeers);
  SyncSerializer out;
  Stat::Save(out);
  BencEntity saved;
  ASSERT_TRUE(saved.parse(out.data(), out.data() + out.length()));
  EXPECT_EQ(saved.get_int64("direct"), 105);
  EXPECT_EQ(saved.get_int64("ppr"), 4);
  EXPECT_EQ(saved.get_int64("relay"), 9);
  EXPECT_EQ(saved.get_int64("tpr"), 1);
}
