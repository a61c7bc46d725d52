// The client history of a managed device: the events it makes of core
// events, the storage that spills past its memory cap into cache files (and
// never writes over a cache file), acknowledgements, "clienthistory.dat"
// across a restart, and the upload to a loopback events server: at most 30
// events per request, one request at a time, valid JSON with byte strings in
// hexadecimal, events dropped only on an acknowledged id.
#include "reports/HistoryReporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "reports/EventsReporter.h"
#include "reports/EventsStorage.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

namespace {

// Makes an unmanaged folder key from secret text. The read-write and invitation keys below both
// come from here.
std::shared_ptr<FolderKey> key_of(const qstring& text) { return CreateUnmanagedFolderKey(text.c_str()); }

const std::shared_ptr<FolderKey>& rw_key() {
  // The key is static, so one V2 secret serves the whole test binary. TreeController and the
  // photos Folder therefore share one share id.
  static std::shared_ptr<FolderKey> k = key_of(SyncSecret::GenerateV2());
  return k;
}

// A files controller holding a tree the test fills, without a database.
class TreeController : public SyncFilesController {
 public:
  explicit TreeController(std::shared_ptr<FolderKey> key) {
    // The tree gets the same root path as the photos Folder in the tests.
    SetUp("/data/Photos", std::move(key), false, nullptr, nullptr);
  }
};

class Folder : public SyncFolder {
 public:
  // The test picks the path, key and id; the third SyncFolder argument is fixed at 0.
  Folder(const char* path, std::shared_ptr<FolderKey> key, uint64_t id) : SyncFolder(path, std::move(key), 0, id) {}
};

PathVector path_of(const char* text) { return PathVector(qstring(text)); }

// The core's listener list and the folders' download states, as the test
// sets them.
class Host : public HistoryHost {
 public:
  // Records the name each listener registers under, so a test can check that the reporter
  // registered as "HistoryReporter", and then adds it to the registry.
  bool AddListener(SyncCoreListener* listener, const char* name) override {
    names[listener] = name;
    return listeners.Add(listener, name);
  }
  bool RemoveListener(SyncCoreListener* listener) override { return listeners.Remove(listener); }
  std::vector<SyncFolder*> Folders() override { return folders; }
  // operator[] yields 0 for a folder whose state was never set, so such folders read as state 0.
  int32_t FolderDownState(const SyncFolder* folder) override { return states[folder]; }

  ListenerRegistry<SyncCoreListener> listeners;
  std::map<SyncCoreListener*, std::string> names;
  std::vector<SyncFolder*> folders;
  std::map<const SyncFolder*, int32_t> states;
};

// A minimal event for the storage tests: type file_added and the given id.
BencEntity event_with_id(int64_t id) {
  BencEntity e;
  e.init_dict();
  e.set_string("event_type", "file_added");
  e.set_int64("id", id);
  return e;
}

std::vector<int64_t> ids_of(const std::vector<BencEntity>& events) {
  std::vector<int64_t> out;
  // -1 marks an event without an id; no expected range contains it.
  for (const BencEntity& e : events) out.push_back(e.get_int64("id", -1));
  return out;
}

// The range is half-open: range(0, 8) gives 0 to 7, eight ids.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; i++) out.push_back(i);
  return out;
}

std::string text_of(const Vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.begin()), static_cast<size_t>(bytes.size()));
}

std::string type_of(BencEntity& event) { return event.get_string("event_type").c_str(); }

// Lower-case hex, high nibble first: byte 0x5C gives "5c". Used to compare the uploaded peer with
// PeerID::Own.
std::string hex_of(const void* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    const uint8_t b = static_cast<const uint8_t*>(bytes)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class ClientHistoryTest : public ::testing::Test {
 protected:
  // The tick saves only after the save interval (its default here).
  ClientHistoryTest() : saved_interval_(g_settings.config_save_interval) { g_settings.config_save_interval = 600; }
  ~ClientHistoryTest() override { g_settings.config_save_interval = saved_interval_; }
  std::string dir() const { return tmp.path() + "/"; }
  // A reporter over the test's folder, its files read as its creator does.
  std::unique_ptr<HistoryReporter> Reporter() {
    // The reporter registers with host as a listener and keeps its files in dir(). Load reads
    // whatever an earlier reporter saved there.
    auto r = std::make_unique<HistoryReporter>(&host, dir().c_str());
    r->Load();
    return r;
  }
  TempDir tmp;
  // Reporters are locals in the tests, so they are destroyed before the fixture's host. That lets
  // each reporter remove itself from host's registry.
  Host host;
  int32_t saved_interval_;
};

}  // namespace

TEST_F(ClientHistoryTest, CoreEventsBecomeNumberedEventsForFoldersWithAKey) {
  auto controller = std::make_shared<TreeController>(rw_key());
  uint8_t hash[SyncFileEntry::kHashSize];
  // Hash bytes are 0xF0 + i, compared byte for byte in every file event below.
  for (size_t i = 0; i < sizeof hash; i++) hash[i] = static_cast<uint8_t>(0xF0 + i);
  SyncFileEntry file(*rw_key(), path_of("docs/a.txt"), "/data/Photos", hash, 1, 1234, SyncFileEntry::kFile);
  // This flag is what makes "error" 1 in each file event's data.
  file.SetFlag(SyncFileEntry::kFsError, true);
  // The parent folder entry goes in before the file. Adding the file must return a non-null entry.
  controller->GetTree()->AddOrUpdateEntry(
      SyncFileEntry(*rw_key(), path_of("docs"), "/data/Photos", SyncFileEntry::kFolder));
  ASSERT_NE(controller->GetTree()->AddOrUpdateEntry(file), nullptr);

  Folder photos("/data/Photos", rw_key(), 1);
  photos.SetFilesController(controller);
  // The invitation key gives rw 0 and invite 1. The folder has no files controller, so its file
  // call below makes no event.
  Folder invited("/data/Invited", key_of(SyncSecret::GenerateInvitation()), 2);
  // A folder without a key yields no event of any kind.
  Folder keyless("/data/None", nullptr, 3);
  host.folders = {&photos, &invited, &keyless};

  auto history = Reporter();
  EXPECT_EQ(host.names[history.get()], "HistoryReporter");
  history->OnSyncFolderAdded(&photos);
  history->OnSyncFolderAdded(&invited);
  history->OnSyncFolderAdded(&keyless);
  history->OnLocalFileAdded("docs/a.txt", &photos);
  history->OnLocalFileChanged("docs/a.txt", &photos);
  history->OnLocalFileRemoved("docs/a.txt", &photos);
  history->OnLocalFileAdded("docs/none.txt", &photos);  // no entry: no event
  history->OnLocalFileAdded("docs/a.txt", &invited);    // no files controller
  history->OnFileDownloadCompleted(&file, &photos);
  history->OnFileDownloadCompleted(&file, &keyless);
  // Only the tick at which a download starts (1) or finishes (3) counts.
  for (int32_t state : {0, 1, 2, 3}) {
    host.states[&photos] = state;
    host.states[&keyless] = state;
    history->OnSecondsTick(seconds_clock());
  }

  // 100 exceeds the eight pending events, so all come back. Ids 0 to 7 follow call order: two
  // folder_added, three local file events, file_received, then the two download-state events.
  std::vector<BencEntity> events = history->TakeEvents(100);
  EXPECT_EQ(ids_of(events), range(0, 8));
  std::vector<std::string> types;
  for (BencEntity& e : events) types.push_back(type_of(e));
  EXPECT_EQ(types,
            (std::vector<std::string>{"folder_added", "folder_added", "file_added", "file_modified", "file_deleted",
                                      "file_received", "folder_receive_start", "folder_receive_finish"}));

  const Vector<uint8_t> share = rw_key()->GetShareId();
  BencEntity* added = events[0].get_dict("data");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(std::string(added->get_string("name").c_str()), "Photos");
  EXPECT_EQ(added->get_int64("rw", -1), 1);
  EXPECT_EQ(added->get_int64("invite", -1), 0);
  EXPECT_EQ(text_of(added->get_vector("share")), text_of(share));
  BencEntity* invite = events[1].get_dict("data");
  EXPECT_EQ(invite->get_int64("rw", -1), 0);
  EXPECT_EQ(invite->get_int64("invite", -1), 1);

  // Events 2 to 5 are the three local file events plus file_received, all describing the same
  // entry.
  for (size_t i = 2; i < 6; i++) {
    SCOPED_TRACE(type_of(events[i]));
    BencEntity* data = events[i].get_dict("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(text_of(data->get_vector("share")), text_of(share));
    ASSERT_NE(data->get_bytes_of_size("hash", sizeof hash), nullptr);
    EXPECT_EQ(memcmp(data->get_bytes_of_size("hash", sizeof hash), hash, sizeof hash), 0);
    EXPECT_EQ(std::string(data->get_string("path").c_str()), "docs/a.txt");
    EXPECT_EQ(data->get_int64("size", -1), 1234);
    EXPECT_EQ(data->get_int64("error", -1), 1);
  }
  EXPECT_EQ(text_of(events[6].get_dict("data")->get_vector("share")), text_of(share));

  // The pointer is kept before reset so the registry can be checked after the reporter is
  // destroyed.
  SyncCoreListener* registered = history.get();
  history.reset();
  EXPECT_FALSE(host.listeners.Contains(registered));
}

TEST_F(ClientHistoryTest, SpillsPastTheMemoryCapAndKeepsEverythingAcrossARestart) {
  // kMemoryCap events fit in memory; the next one spills them all into a cache.
  const int64_t cap = static_cast<int64_t>(EventsStorage::kMemoryCap);
  BencEntity data;
  data.init_dict();
  {
    auto history = Reporter();
    for (int64_t i = 0; i < cap; i++) history->AddEvent("file_added", data);
    EXPECT_EQ(history->MemoryCount(), EventsStorage::kMemoryCap);
    EXPECT_TRUE(history->CacheNames().empty());
    // One more moves them all into a cache; the next one starts memory anew.
    history->AddEvent("file_added", data);
    EXPECT_EQ(history->MemoryCount(), 0u);
    ASSERT_EQ(history->CacheNames().size(), 1u);
    history->AddEvent("file_added", data);
    EXPECT_EQ(history->MemoryCount(), 1u);
    // Memory holds 1. After cap - 1 more adds it holds cap, the next add spills again, and the
    // last add leaves 1 in memory. Each cache therefore holds cap + 1 events.
    for (int64_t i = 0; i < cap + 1; i++) history->AddEvent("file_added", data);
    std::vector<qstring> caches = history->CacheNames();
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_NE(caches[0], caches[1]);
    EXPECT_TRUE(EventsStorage::IsCacheName(caches[0]));
    // The tick writes the later cache and lets its events go from memory.
    history->OnSecondsTick(seconds_clock());
    EXPECT_TRUE(file_exists(dir() + caches[1].c_str()));
    EXPECT_FALSE(file_exists(dir() + caches[0].c_str()));
    ASSERT_TRUE(history->Save());
    EXPECT_TRUE(file_exists(dir() + caches[0].c_str()));
    // (cap + 1) in the first cache, (cap + 1) in the second and 1 in memory make 2 * cap + 3.
    EXPECT_EQ(history->TotalEvents(), 2 * cap + 3);
    // Without a count, TakeEvents returns 30 events, oldest first.
    EXPECT_EQ(ids_of(history->TakeEvents()), range(0, 30));
    // Acknowledged events go, also after the restart.
    history->Acknowledge(9);
    ASSERT_TRUE(history->Save());
  }
  auto again = Reporter();
  // A second Load after the one in Reporter leaves the counts as checked below.
  again->Load();
  EXPECT_EQ(again->TotalEvents(), 2 * cap + 3 - 10);
  // The next id survives the restart: ids 0 to 2 * cap + 2 are already used.
  EXPECT_EQ(again->NextEventId(), 2 * cap + 3);
  EXPECT_EQ(again->CacheNames().size(), 2u);
  EXPECT_EQ(again->MemoryCount(), 1u);
  EXPECT_EQ(ids_of(again->TakeEvents()), range(10, 40));
  // Acknowledging the whole first cache deletes its file and reads the next.
  const qstring first = again->CacheNames()[0];
  // The first cache holds ids 0 to cap, so acknowledging cap drops all of it.
  again->Acknowledge(cap);
  EXPECT_FALSE(file_exists(dir() + first.c_str()));
  EXPECT_EQ(again->CacheNames().size(), 1u);
  // Reading continues in the second cache, whose first id is cap + 1.
  EXPECT_EQ(ids_of(again->TakeEvents(3)), range(cap + 1, cap + 4));
}

TEST_F(ClientHistoryTest, AcknowledgementsDropOnlyTheOldestUpToTheirId) {
  // EventsStorage is used directly here, without a reporter.
  EventsStorage storage(dir().c_str());
  for (int64_t id = 100; id < 110; id++) storage.Add(event_with_id(id));
  struct Case {
    int64_t ack;
    int64_t first_left;
  } cases[] = {
      {50, 100},               // below the first pending id: nothing goes
      {99, 100},  {104, 105},  // up to and including the id
      {104, 105},              // again: nothing more
      {108, 109},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack);
    storage.Acknowledge(c.ack);
    // Take(1) returns the oldest pending event without removing it, so acknowledging 104 a second
    // time still leaves 105 first.
    std::vector<BencEntity> left = storage.Take(1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get_int64("id", -1), c.first_left);
  }
  // An id past the last one empties the storage.
  storage.Acknowledge(500);
  EXPECT_EQ(storage.Total(), 0);
  EXPECT_TRUE(storage.Take().empty());
}

TEST_F(ClientHistoryTest, ANewCacheNeverTakesTheNameOfAnExistingOne) {
  EventsStorage storage(dir().c_str());
  // Draws 1, 1, 1, 2, 3: the file "…1.dat" exists already; the first spill
  // must skip it, and the second must skip the name the first took (whose
  // file is not written yet).
  std::vector<uint32_t> draws = {1, 1, 1, 2, 1, 2, 3};
  size_t next = 0;
  // The clamp repeats the last draw once the list runs out.
  storage.SetNumberSource([&] { return draws[std::min(next++, draws.size() - 1)]; });
  // The cache folder is made beforehand so the other file can sit in it.
  ASSERT_EQ(mkdir((dir() + "clienthistorycache").c_str(), 0700), 0);
  const std::string foreign = dir() + "clienthistorycache/clienthistory1.dat";
  write_file(foreign, "someone else's events");

  // 2 * (cap + 1) events make exactly two spills.
  for (int64_t id = 0; id < static_cast<int64_t>(2 * (EventsStorage::kMemoryCap + 1)); id++)
    storage.Add(event_with_id(id));
  std::vector<qstring> names = storage.CacheNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(std::string(names[0].c_str()), "clienthistorycache/clienthistory2.dat");
  EXPECT_EQ(std::string(names[1].c_str()), "clienthistorycache/clienthistory3.dat");
  BencEntity image;
  image.init_dict();
  // After the image and caches are written, the file that was already there must still hold its
  // text.
  ASSERT_TRUE(storage.WriteImage(image));
  EXPECT_EQ(read_file(foreign), "someone else's events");
}

TEST_F(ClientHistoryTest, TheFileIsWrittenOnlyWhenItsContentChanged) {
  auto history = Reporter();
  BencEntity data;
  data.init_dict();
  history->AddEvent("file_added", data);
  ASSERT_TRUE(history->Save());
  const std::string path = dir() + "clienthistory.dat";
  ASSERT_TRUE(file_exists(path));
  // Gone behind its back: a save with nothing new does not write it again.
  unlink(path.c_str());
  // Save reports success even though it writes nothing.
  EXPECT_TRUE(history->Save());
  EXPECT_FALSE(file_exists(path));
  history->AddEvent("file_added", data);
  EXPECT_TRUE(history->Save());
  EXPECT_TRUE(file_exists(path));

  // The seconds tick saves once the save interval has passed.
  history->AddEvent("file_added", data);
  unlink(path.c_str());
  // One second is less than the save interval, so the tick does not save.
  history->OnSecondsTick(seconds_clock() + 1);
  EXPECT_FALSE(file_exists(path));
  // At the full interval the tick writes the file again.
  history->OnSecondsTick(seconds_clock() + g_settings.config_save_interval);
  EXPECT_TRUE(file_exists(path));
}

TEST_F(ClientHistoryTest, ACacheThatCannotBeWrittenLeavesTheSavedHistoryAsItWas) {
  auto history = Reporter();
  BencEntity data;
  data.init_dict();
  history->AddEvent("file_added", data);
  ASSERT_TRUE(history->Save());
  const std::string path = dir() + "clienthistory.dat";
  const std::string before = read_file(path);
  // A file where the cache folder belongs: the spilled events cannot go out.
  write_file(dir() + "clienthistorycache", "in the way");
  // cap + 1 adds force a spill, whose cache file would need the blocked folder.
  for (size_t i = 0; i < EventsStorage::kMemoryCap + 1; i++) history->AddEvent("file_added", data);
  // Save fails, and the main file is not rewritten.
  EXPECT_FALSE(history->Save());
  EXPECT_EQ(read_file(path), before);
  // Nothing was lost: once the way is free the next save writes it all.
  unlink((dir() + "clienthistorycache").c_str());
  ASSERT_TRUE(history->Save());
  auto again = Reporter();
  // cap + 2 is the first event plus the cap + 1 events that spilled.
  EXPECT_EQ(again->TotalEvents(), static_cast<int64_t>(EventsStorage::kMemoryCap + 2));
}

TEST_F(ClientHistoryTest, LoadingTakesNoIdBelowOnesStoredAndNoForeignFileName) {
  // The next id is the larger of the stored counter and one past the highest id loaded: ids 5 and
  // 7 with counter 1 give 8, and counter 40 stays 40. A negative counter gives 0. An id below 0 or
  // at the int64 maximum is skipped, as is a cache whose file name leads out of its folder. A file
  // that is not bencode loads as empty.
  struct Case {
    const char* name;
    std::string file;
    int64_t next_id;
    int64_t total;
  } cases[] = {
      {"counter behind the events", "d6:eventsld2:idi5eed2:idi7eee13:next_event_idi1ee", 8, 2},
      {"counter ahead", "d6:eventsld2:idi5eee13:next_event_idi40ee", 40, 1},
      {"negative counter", "d6:eventsle13:next_event_idi-4ee", 0, 0},
      {"ids out of range skipped", "d6:eventsld2:idi-3eed2:idi9223372036854775807eee13:next_event_idi0ee", 0, 0},
      {"cache outside its folder",
       "d5:cacheld10:file_name8:../x.dat8:first_idi0e7:last_idi3e12:total_eventsi4eee6:eventsle13:next_event_idi0ee", 0,
       0},
      {"not bencode", "garbage", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file in the same folder. The callback passed to
    // save_file_guarded accepts every content.
    ASSERT_TRUE(save_file_guarded((dir() + "clienthistory.dat").c_str(), c.file.data(), c.file.size(),
                                  [](const void*, size_t, void*) { return true; }, nullptr));
    auto history = Reporter();
    history->Load();
    EXPECT_EQ(history->NextEventId(), c.next_id);
    EXPECT_EQ(history->TotalEvents(), c.total);
  }
}

// ---- the upload ----

namespace {

using httpsrv::answer;
using httpsrv::Server;

std::string body_of(const std::string& request) {
  size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// A loopback http address, which IsUsableURL allows without the plain-http setting.
std::string url_of(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.port) + "/events"; }

// An answer held until the test lets it go (at most a few seconds).
class Gate {
 public:
  void Open() { open_ = true; }
  // Polls every 5 ms, up to 1000 times (about 5 seconds). After that it returns even if never
  // opened, so a failing test cannot hold the server forever.
  void Wait() {
    for (int i = 0; i < 1000 && !open_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  // Atomic because the test calls Open while Wait polls inside the server's handler.
  std::atomic<bool> open_{false};
};

class HistoryUploadTest : public ClientHistoryTest {
 protected:
  // The same peer id bytes 0xA0 to 0xB3. Each request's "peer" is checked against PeerID::Own.
  void SetUp() override {
    uint8_t id[20];
    for (int i = 0; i < 20; i++) id[i] = static_cast<uint8_t>(0xA0 + i);
    foundation_settings::set_peer_id(id);
  }
  std::shared_ptr<EventsReporter> Create(const Server& server) {
    // Create returns nullptr for an address IsUsableURL refuses, so callers assert it is not null.
    return EventsReporter::Create(url_of(server).c_str(), &host, dir().c_str());
  }
  void Record(EventsReporter& r, int count) {
    BencEntity data;
    data.init_dict();
    // These bytes would break JSON or UTF-8 as raw text. Their hex form, "00225cff80", is what the
    // server must receive.
    const uint8_t share[] = {0x00, 0x22, 0x5C, 0xFF, 0x80};  // NUL, quote, backslash, not UTF-8
    data.set_string("share", share, sizeof share);
    uint8_t hash[20];
    for (int i = 0; i < 20; i++) hash[i] = static_cast<uint8_t>(0xE0 + i);
    data.set_string("hash", hash, sizeof hash);
    data.set_string("path", "docs/a.txt");
    // Ids are consecutive, starting at the reporter's next id.
    for (int i = 0; i < count; i++) r.History().AddEvent("file_added", data);
  }
  // Waits until the reporter has no request in flight.
  static bool Settled(EventsReporter& r) {
    return nettest::run_until([&] { return !r.UploadInFlight(); }, 8000);
  }
};

}  // namespace

TEST_F(HistoryUploadTest, AtMostThirtyEventsPerRequestOneAtATimeAsValidJson) {
  Gate gate;
  // The handler acknowledges the id of the last event it received, so each answer drops its whole
  // batch. A body without events gets a 400.
  Server server([&](const std::string& request, int) {
    gate.Wait();
    const std::string body = body_of(request);
    BencJson json(body.c_str(), static_cast<int64_t>(body.size()));
    // BencJson's result is a list whose first item is the parsed document.
    BencEntity* doc = json.result().list_size() > 0 ? json.result().list_at(0) : nullptr;
    BencEntity* list = doc && doc->is_dict() ? doc->get_list("events") : nullptr;
    if (!list || list->list_size() == 0) return answer("400 Bad Request", "", "");
    int64_t last = list->list_at(list->list_size() - 1)->get_int64("id", -1);
    return answer("200 OK", "Content-Type: application/json\r\n", "{\"id\": " + std::to_string(last) + "}");
  });
  auto reporter = Create(server);
  ASSERT_NE(reporter, nullptr);
  Record(*reporter, 75);

  ASSERT_TRUE(reporter->Upload());
  // The first request has arrived; the gate is still holding its answer.
  ASSERT_TRUE(nettest::run_until([&] { return server.count() == 1; }, 8000));
  // While the answer is awaited, further slots send nothing.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(reporter->Upload());
  nettest::run_turns(5);
  EXPECT_EQ(server.count(), 1u);
  gate.Open();
  ASSERT_TRUE(Settled(*reporter));
  // The first answer acknowledges ids 0 to 29: 75 - 30 = 45.
  EXPECT_EQ(reporter->History().TotalEvents(), 45);
  while (reporter->Upload()) ASSERT_TRUE(Settled(*reporter));
  EXPECT_EQ(reporter->History().TotalEvents(), 0);

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // expected_id carries across requests, so the three batches must be consecutive, with no gap or
  // repeat.
  int64_t expected_id = 0;
  for (const std::string& request : requests) {
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /events HTTP/1.1");
    const std::string body = body_of(request);
    // Every byte is printable ASCII: the byte strings went out as hex.
    for (unsigned char c : body) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << body;
    BencJson json(body.c_str(), static_cast<int64_t>(body.size()));
    ASSERT_EQ(json.result().list_size(), 1) << body;
    BencEntity* doc = json.result().list_at(0);
    ASSERT_TRUE(doc && doc->is_dict()) << body;
    EXPECT_EQ(std::string(doc->get_string("peer").c_str()), hex_of(PeerID::Own().data(), 20));
    BencEntity* events = doc->get_list("events");
    ASSERT_NE(events, nullptr);
    EXPECT_LE(events->list_size(), 30);
    for (int64_t i = 0; i < events->list_size(); i++) {
      BencEntity* e = events->list_at(i);
      EXPECT_EQ(e->get_int64("id", -1), expected_id++);
      BencEntity* data = e->get_dict("data");
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(data->get_string("share").c_str()), "00225cff80");
      // 20 hash bytes give 40 hex characters.
      EXPECT_EQ(std::string(data->get_string("hash").c_str()).size(), 40u);
      EXPECT_EQ(std::string(data->get_string("path").c_str()), "docs/a.txt");
    }
  }
  EXPECT_EQ(expected_id, 75);
}

TEST_F(HistoryUploadTest, OnlyAnAcknowledgedIdDropsEvents) {
  // Each case records 40 events, and its single request carries ids 0 to 29. An id of 4 drops ids
  // 0 to 4 (40 - 5 = 35). An id of 1000 drops only the 30 sent (40 - 30 = 10). Error statuses,
  // missing or text ids, non-JSON bodies and ids below the first drop nothing.
  struct Case {
    const char* name;
    std::string answer;
    int64_t left;  // of 40 pending; the request carried ids 0 to 29
  } cases[] = {
      {"server error", answer("500 Internal Server Error", "", "{\"id\": 29}"), 40},
      {"not found", answer("404 Not Found", "", ""), 40},
      {"no id", answer("200 OK", "", "{\"stored\": 29}"), 40},
      {"not JSON", answer("200 OK", "", "id=29"), 40},
      {"id as text", answer("200 OK", "", "{\"id\": \"29\"}"), 40},
      {"below the first", answer("200 OK", "", "{\"id\": -1}"), 40},
      {"part of them", answer("200 OK", "", "{\"id\": 4}"), 35},
      // A server claiming more than it was sent keeps what it never had.
      {"beyond the request", answer("200 OK", "", "{\"id\": 1000}"), 10},
  };
  // Each case gets a fresh folder, so a new reporter does not load the previous case's events.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    Server server([&](const std::string&, int) { return c.answer; });
    auto reporter = EventsReporter::Create(url_of(server).c_str(), &host, (fresh.path() + "/").c_str());
    ASSERT_NE(reporter, nullptr);
    Record(*reporter, 40);
    ASSERT_TRUE(reporter->Upload());
    ASSERT_TRUE(nettest::run_until([&] { return server.count() == 1 && !reporter->UploadInFlight(); }, 8000));
    EXPECT_EQ(reporter->History().TotalEvents(), c.left);
  }

  // A request that never reaches a server keeps the events and frees the
  // slot for the next upload.
  Server closed([](const std::string&, int) { return std::string(); });
  auto reporter = Create(closed);
  Record(*reporter, 5);
  ASSERT_TRUE(reporter->Upload());
  ASSERT_TRUE(Settled(*reporter));
  EXPECT_EQ(reporter->History().TotalEvents(), 5);
  // The failed request freed the slot, so a new upload starts.
  EXPECT_TRUE(reporter->Upload());
  ASSERT_TRUE(Settled(*reporter));
}

TEST_F(HistoryUploadTest, ARestartOffersTheUnacknowledgedEventsAgain) {
  // Atomic because the test sets it while the server's handler reads it.
  std::atomic<int> ack{-1};
  Server server(
      [&](const std::string&, int) { return answer("200 OK", "", "{\"id\": " + std::to_string(ack.load()) + "}"); });
  {
    auto reporter = Create(server);
    Record(*reporter, 50);
    // 11 acknowledges ids 0 to 11, twelve events: 50 - 12 = 38.
    ack = 11;
    ASSERT_TRUE(reporter->Upload());
    ASSERT_TRUE(nettest::run_until([&] { return server.count() == 1 && !reporter->UploadInFlight(); }, 8000));
    ASSERT_EQ(reporter->History().TotalEvents(), 38);
    // Saving lets the restarted reporter load the 38 pending events and the next id.
    ASSERT_TRUE(reporter->Save());
  }
  auto reporter = Create(server);
  EXPECT_EQ(reporter->History().TotalEvents(), 38);
  EXPECT_EQ(reporter->History().NextEventId(), 50);
  // The next request carries ids 12 to 41, thirty events. Acknowledging 41 drops all of them: 38 -
  // 30 = 8.
  ack = 41;
  ASSERT_TRUE(reporter->Upload());
  ASSERT_TRUE(nettest::run_until([&] { return server.count() == 2 && !reporter->UploadInFlight(); }, 8000));
  const std::string body = body_of(server.requests()[1]);
  BencJson json(body.c_str(), static_cast<int64_t>(body.size()));
  BencEntity* events = json.result().list_at(0)->get_list("events");
  ASSERT_EQ(events->list_size(), 30);
  EXPECT_EQ(events->list_at(0)->get_int64("id", -1), 12);
  EXPECT_EQ(reporter->History().TotalEvents(), 8);
}

TEST(EventsServerAddress, HttpsOrPlainHttpToThisDeviceOnly) {
  struct Case {
    const char* url;
    bool allowed;
    bool allowed_with_plain_http;  // "allow_plain_http" on
  } cases[] = {
      {"https://events.example.com/v1/events", true, true},
      {"https://203.0.113.9:8443/events", true, true},
      {"http://127.0.0.1:8080/events", true, true},
      {"http://127.3.4.5/events", true, true},
      {"http://[::1]:8080/events", true, true},
      {"http://localhost:8080/events", true, true},
      {"http://events.example.com/events", false, true},
      {"http://203.0.113.9/events", false, true},
      {"ftp://127.0.0.1/events", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  // Each address is checked with plain http off and then on. https passes for any host, and http
  // to loopback passes either way. http to another host passes only with the setting on; other
  // schemes, or none, never pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    foundation_settings::set_allow_plain_http(false);
    EXPECT_EQ(EventsReporter::IsUsableURL(c.url), c.allowed);
    foundation_settings::set_allow_plain_http(true);
    EXPECT_EQ(EventsReporter::IsUsableURL(c.url), c.allowed_with_plain_http);
  }
  // The setting is turned off before the Create checks, so the non-loopback http address below is
  // refused.
  foundation_settings::set_allow_plain_http(false);
  // No address, no reporter: nothing is recorded nor sent.
  EXPECT_EQ(EventsReporter::Create("", nullptr), nullptr);
  EXPECT_EQ(EventsReporter::Create(nullptr, nullptr), nullptr);
  // Plain http to a non-loopback host yields no reporter while the setting is off.
  EXPECT_EQ(EventsReporter::Create("http://events.example.com/", nullptr), nullptr);
}
