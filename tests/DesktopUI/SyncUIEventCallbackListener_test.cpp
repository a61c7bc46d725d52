// The UI event table: one row per handler with its id, its text and whether
// it may be deferred, with a folder, file, peer and notification whose names
// hold quotes, backslashes and control characters: every text reads back
// through the JSON reader to the values that went in.
#include "DesktopUI/SyncUIEventCallbackListener.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "foundation/BencJson.h"
#include "foundation/EventNotification.h"
#include "foundation/codecs.h"
#include "identity/AccessRequest.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "tests/identity/master_folder_support.h"
#include "tests/identity/test_identities.h"

namespace {

// One call to SendEvent as the recorder saw it: the event id, its JSON text copied into a
// std::string, and the deferral flag.
struct Sent {
  uint32_t id;
  std::string json;
  bool deferred;
};

// A listener whose sends are captured rather than delivered. Each row builds a fresh one, so sent
// holds only that row's events, and warning and master steer the two questions the handlers ask.
class Recorder : public SyncUIEventCallbackListener {
 public:
  // Returning true reports every send as accepted, so no handler here takes a failed-send path.
  bool SendEvent(uint32_t id, const qstring& json, bool can_deferred) override {
    sent.push_back({id, std::string(json), can_deferred});
    return true;
  }
  // Only the code stored in warning counts as active. The default of 0 leaves code 300 inactive,
  // which is why the plain OnPeerFolderSyncError row expects event 12 before 22.
  bool WarningActive(int32_t code) override { return code == warning; }
  // Compares pointers: only the exact folder stored in master counts, and that flips
  // ismasterfolder in event 22.
  bool IsMasterFolder(const SyncFolder* folder) override { return folder == master; }

  std::vector<Sent> sent;
  int32_t warning = 0;
  const SyncFolder* master = nullptr;
};

// A name that breaks hand-made JSON.
const char kOdd[] = "q\"b\\c\x01\t}";

// A notification whose answer form holds a text of its own.
class Note : public EventNotification {
 public:
  Note(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
  // Reports no match with any notification; nothing in these tests compares notifications.
  bool IsSame(const std::shared_ptr<EventNotification>&) const override { return false; }
  // Writes id plus a nested data dictionary holding the text. The OnNotificationChanged row
  // expects exactly this shape back, with kOdd escaped.
  int Serialize(BencEntity& out) const override {
    out.set_string("id", id_.c_str());
    out.set_dict("data")->set_string("text", text_.c_str());
    return kSerialized;
  }

 private:
  std::string id_, text_;
};

// The "value" of an event text read back (its JSON form).
std::string value_of(const std::string& json) {
  // A failed parse marks the current row as failed but does not stop it. The checks below then
  // turn a wrong layout into a marker string that cannot equal any expected value.
  BencJson doc(json.data(), static_cast<int64_t>(json.size()));
  EXPECT_EQ(doc.last_status(), JsonParser::kOk) << json;
  // The parsed document is the first element of the result list and must be a dictionary.
  BencEntity* root = doc.result().list_at(0);
  if (!root || !root->is_dict()) return "<not a dictionary>";
  BencEntity* value = root->find("value");
  if (!value) return "<no value>";
  // String values come back decoded, so they compare against the raw characters. Any other value
  // is rendered back to JSON text, which is how a dictionary such as { "folder": "77" } is
  // compared.
  if (value->is_string()) return std::string(value->get_string_decoded());
  return std::string(value->to_json_string());
}

// A fixed 20-byte secret (bytes 3, 10, 17, … from i*7+3), base32-encoded behind an "A" prefix, so
// every call builds an equal folder key.
std::shared_ptr<FolderKey> key() {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 7 + 3);
  return CreateUnmanagedFolderKey(("A" + std::string(base32_encode(raw, 20))).c_str());
}

// A heap entry at dir/<name> under a fresh key. The caller owns it, and the tests hold it in a
// unique_ptr.
SyncFileEntry* entry_named(const char* name, int type) {
  PathVector path;
  path.tokens.emplace_back("dir");
  path.tokens.emplace_back(name);
  return new SyncFileEntry(*key(), path, "/data/f", type);
}

}  // namespace

// Each row fires one handler on a fresh Recorder. It checks the ids sent, in order, then the first
// event's deferral flag and value. The folder path, file names, peer name and notification text
// all carry kOdd, so any escaping gap shows in the read-back.
TEST(SyncUIEventCallbackListener, EachHandlerSendsItsEvent) {
  const std::string odd = kOdd;
  const std::string folder_path = "/data/" + odd;
  // Folder id 77 is what appears as "folderid": "77" and "folder": "77" in the expected values.
  SyncFolder folder(folder_path.c_str(), nullptr, kFolderAccessReadWrite, 77);
  std::unique_ptr<SyncFileEntry> file(entry_named(kOdd, SyncFileEntry::kFile));
  std::unique_ptr<SyncFileEntry> dir(entry_named(kOdd, SyncFileEntry::kFolder));
  uint8_t id_bytes[20];
  memset(id_bytes, 0x42, sizeof id_bytes);
  SyncPeer peer{PeerID(id_bytes), 0};
  peer.SetName(kOdd);
  // Error 300 together with a 600-second limit is expected to give the "more than 10 minutes"
  // text. The error text holds a quote and a newline to test escaping in errmsg.
  peer.sync_error_code = 300;
  peer.sync_error = "clock \"off\"\n";
  g_settings.sync_max_time_diff = 600;
  const std::string peer_id = std::string(PeerID(id_bytes).ToBase32());
  const std::string folder_name = std::string(folder.GetName());
  // request_value is the dictionary expected for this request's three events: the user's
  // fingerprint and the folder id.
  auto request = std::make_shared<AccessRequest>(&folder, ident_test::user(1), 3, 2, SockAddr(), qstring("Cinvite"));
  const std::string request_value =
      "{ \"fingerprint\": \"" + std::string(ident_test::user(1)->GetId().c_str()) + "\", \"folder\": \"77\" }";
  // A started device with a freshly generated master key. OnIdentityUpdated is expected to report
  // that same key as its secret.
  const std::string master_key = std::string(SyncSecret::GenerateMaster().c_str());
  md_test::Device device(1, master_key.c_str());
  device.Start();
  const Note notification("n1", kOdd);

  using Fire = std::function<void(Recorder&)>;
  struct Row {
    const char* handler;
    Fire fire;
    std::vector<uint32_t> ids;  // the events sent, in order
    std::string value;          // the value read back of the first (raw text when "=" starts it)
    bool deferred;
  };
  // Only an entry carrying the locked flag produces the locked-file event; the unlocked file row
  // expects silence.
  std::unique_ptr<SyncFileEntry> locked(entry_named(kOdd, SyncFileEntry::kFile));
  locked->SetFlag(SyncFileEntry::kLocked, true);
  // "a:b" kept on disk as "a%3Ab" is a longer name, while "a_b" has the same length. Only the
  // same-length rename is expected to send event 12.
  std::unique_ptr<SyncFileEntry> renamed_longer(entry_named("a:b", SyncFileEntry::kFile));
  renamed_longer->SetNameOnDisk("a%3Ab");
  std::unique_ptr<SyncFileEntry> renamed_same(entry_named("a:b", SyncFileEntry::kFile));
  renamed_same->SetNameOnDisk("a_b");

  // An empty id list means the handler must stay silent, as for error 102, an unlocked file, a
  // longer rename or a folder's modification time. Such a row's value is never read.
  const Row rows[] = {
      {"OnSyncPaused", [](Recorder& r) { r.OnSyncPaused(); }, {3}, "={ \"value\": true}", false},
      {"OnSyncResumed", [](Recorder& r) { r.OnSyncResumed(); }, {3}, "={ \"value\": false}", false},
      {"OnDebugLoggingChanged on",
       [](Recorder& r) { r.OnDebugLoggingChanged(true); },
       {13},
       "={ \"value\": true}",
       false},
      {"OnDebugLoggingChanged off",
       [](Recorder& r) { r.OnDebugLoggingChanged(false); },
       {13},
       "={ \"value\": false}",
       false},
      {"OnIdentitySet", [](Recorder& r) { r.OnIdentitySet(); }, {43}, "=", false},
      {"OnSyncFolderError 100",
       [&](Recorder& r) { r.OnSyncFolderError(&folder, 100); },
       {12},
       "Can't find '" + folder_path +
           "', because it must have been moved or deleted. Please choose correct location in Folder preferences.",
       true},
      {"OnSyncFolderError 101",
       [&](Recorder& r) { r.OnSyncFolderError(&folder, 101); },
       {12},
       "You don't have enough permissions to access '" + folder_path + "'.",
       true},
      {"OnSyncFolderError 103",
       [&](Recorder& r) { r.OnSyncFolderError(&folder, 103); },
       {12},
       "Can't sync '" + folder_path +
           "', because its service files are not correct or missing. Please re-add the folder.",
       true},
      {"OnSyncFolderError 110",
       [&](Recorder& r) { r.OnSyncFolderError(&folder, 110); },
       {12},
       "Can't sync '" + folder_path + "' because of a database error.",
       true},
      {"OnSyncFolderError 102", [&](Recorder& r) { r.OnSyncFolderError(&folder, 102); }, {}, "", false},
      {"OnLowDiskSpace",
       [&](Recorder& r) { r.OnLowDiskSpace(&folder); },
       {12},
       "You are running low on disk space, so some files in '" + folder_name + "' might not sync.",
       true},
      {"OnPeerFolderSyncError 300",
       [&](Recorder& r) { r.OnPeerFolderSyncError(&folder, &peer); },
       {12, 22},
       "'" + folder_path + "' is not syncing with '" + odd +
           "' because the time difference between two devices is more than 10 minutes.",
       false},
      {"OnPeerFolderSyncError 300, warning active",
       [&](Recorder& r) {
         // With code 300 already active, event 12 is skipped and only event 22 goes out, carrying
         // the raw error details.
         r.warning = 300;
         r.OnPeerFolderSyncError(&folder, &peer);
       },
       {22},
       "{ \"errmsg\": \"clock \\\"off\\\"\\n\", \"error\": 300, \"folderid\": \"77\", \"ismasterfolder\": false, "
       "\"peerid\": \"" +
           peer_id + "\" }",
       false},
      {"OnPeerFolderSyncError of the master folder",
       [&](Recorder& r) {
         r.warning = 300;
         // Marking this folder as master leaves the ids unchanged and sets ismasterfolder to true.
         r.master = &folder;
         r.OnPeerFolderSyncError(&folder, &peer);
       },
       {22},
       "{ \"errmsg\": \"clock \\\"off\\\"\\n\", \"error\": 300, \"folderid\": \"77\", \"ismasterfolder\": true, "
       "\"peerid\": \"" +
           peer_id + "\" }",
       false},
      {"OnFileLocked",
       [&](Recorder& r) { r.OnFileLocked(&folder, locked.get()); },
       {12},
       "Can't sync '" + odd + "', because it is locked by another application.",
       true},
      {"OnFileLocked, not locked", [&](Recorder& r) { r.OnFileLocked(&folder, file.get()); }, {}, "", false},
      {"OnFileRenamedLocally, same length",
       [&](Recorder& r) { r.OnFileRenamedLocally(renamed_same.get(), &folder); },
       {12},
       "Illegal characters in 'a:b' on this device were replaced by the supported ones.",
       false},
      {"OnFileRenamedLocally, longer",
       [&](Recorder& r) { r.OnFileRenamedLocally(renamed_longer.get(), &folder); },
       {},
       "",
       false},
      {"OnFileTooLarge",
       [&](Recorder& r) { r.OnFileTooLarge(&folder, file.get()); },
       {12},
       "Can't sync '" + odd + "', because the file system on your disk doesn't support writing large files.",
       true},
      {"OnInvalidModificationTime",
       [&](Recorder& r) { r.OnInvalidModificationTime(file.get(), &folder); },
       {12},
       odd + " has invalid modification time and may cause other files to be rewritten.",
       true},
      {"OnInvalidModificationTime, a folder",
       [&](Recorder& r) { r.OnInvalidModificationTime(dir.get(), &folder); },
       {},
       "",
       false},
      {"OnRequestApproved", [&](Recorder& r) { r.OnRequestApproved(&folder); }, {6}, "{ \"folder\": \"77\" }", false},
      {"OnRequestRejected", [&](Recorder& r) { r.OnRequestRejected(&folder); }, {7}, "{ \"folder\": \"77\" }", false},
      {"OnRequestExpired", [&](Recorder& r) { r.OnRequestExpired(&folder); }, {8}, "{ \"folder\": \"77\" }", false},
      {"OnMasterFolderDisconnected", [](Recorder& r) { r.OnMasterFolderDisconnected(); }, {17}, "=", false},
      {"OnFoldersChangesApplied", [](Recorder& r) { r.OnFoldersChangesApplied(); }, {20}, "=", false},
      {"OnDevicesLoaded", [](Recorder& r) { r.OnDevicesLoaded(); }, {21}, "=", false},
      {"OnLocalStorageChanged", [](Recorder& r) { r.OnLocalStorageChanged(); }, {41}, "=", false},
      {"OnMasterFolderConnectTimeout", [](Recorder& r) { r.OnMasterFolderConnectTimeout(); }, {44}, "=", false},
      {"OnMasterFolderSyncTimeout", [](Recorder& r) { r.OnMasterFolderSyncTimeout(); }, {45}, "=", false},
      // A new request is told as the change of its state.
      {"OnNewAccessRequest", [&](Recorder& r) { r.OnNewAccessRequest(request); }, {5}, request_value, false},
      {"OnRequestStateChanged", [&](Recorder& r) { r.OnRequestStateChanged(request); }, {5}, request_value, false},
      {"OnAccessRequestDeleted", [&](Recorder& r) { r.OnAccessRequestDeleted(request); }, {15}, request_value, false},
      {"OnIdentityUpdated",
       [&](Recorder& r) { r.OnIdentityUpdated(device.master.get()); },
       {16},
       "{ \"secret\": \"" + master_key + "\" }",
       false},
      {"OnIncompatibleDeviceDetected",
       [&](Recorder& r) { r.OnIncompatibleDeviceDetected(PeerID(id_bytes)); },
       {19},
       "{ \"peerid\": \"" + peer_id + "\" }",
       false},
      {"OnNotificationChanged",
       [&](Recorder& r) { r.OnNotificationChanged(notification); },
       {38},
       "{ \"data\": { \"text\": \"" + std::string("q\\\"b\\\\c\\u0001\\t}") + "\" }, \"id\": \"n1\" }",
       false},
  };
  // Rows are independent: each gets its own Recorder, and the lambdas mutate only that one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handler);
    Recorder r;
    row.fire(r);
    std::vector<uint32_t> ids;
    for (const Sent& s : r.sent) ids.push_back(s.id);
    // ASSERT ends the whole test at the first row whose ids differ, because the checks below index
    // into sent.
    ASSERT_EQ(ids, row.ids);
    // A silent row has nothing further to check.
    if (r.sent.empty()) continue;
    const Sent& first = r.sent[0];
    EXPECT_EQ(first.deferred, row.deferred);
    // A leading '=' means the raw text must match exactly once the marker is dropped, so "={
    // \"value\": true}" expects { "value": true}. Without it, the text is parsed and its value
    // compared.
    if (row.value[0] == '=')
      EXPECT_EQ(first.json, row.value.substr(1));
    else
      EXPECT_EQ(value_of(first.json), row.value);
    // Event 22 must never be sent as deferrable, in any row.
    for (const Sent& s : r.sent) EXPECT_FALSE(s.id == 22 && s.deferred);
  }
}

TEST(SyncUIEventCallbackListener, ANameThatIsNotUtf8StillGivesValidJson) {
  // A Latin-1 file name, as a file system that does not enforce UTF-8 keeps
  // it: the event is still JSON a strict reader takes.
  SyncFolder folder("/data/f", nullptr, kFolderAccessReadWrite, 77);
  // The byte after "caf" is not valid UTF-8 on its own.
  std::unique_ptr<SyncFileEntry> locked(entry_named("caf\xe9", SyncFileEntry::kFile));
  locked->SetFlag(SyncFileEntry::kLocked, true);
  Recorder r;
  r.OnFileLocked(&folder, locked.get());
  ASSERT_EQ(r.sent.size(), 1u);
  // The expected text has that byte replaced by the Unicode replacement character, so the handler
  // must repair invalid bytes rather than pass them into the JSON.
  EXPECT_EQ(value_of(r.sent[0].json), "Can't sync 'caf\xef\xbf\xbd', because it is locked by another application.");
}
