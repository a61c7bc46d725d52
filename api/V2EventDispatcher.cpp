// The developer API's event dispatcher (see V2EventDispatcher.h).
#include "api/V2EventDispatcher.h"

#include <utility>

#include "api/AccessRequestRecords.h"
#include "api/FileRecords.h"
#include "api/FolderRecords.h"
#include "core/SyncManager.h"
#include "files/SyncFileEntry.h"
#include "foundation/strfmt.h"
#include "http/HttpConnection.h"
#include "http/SyncApiCommon.h"
#include "http/SyncProcessApiEventsMessage.h"
#include "runtime/NetworkLock.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"

namespace {

// Indexed by event type. The null slots (0 and 19) mark numbers with no name, which TypeName gives
// as "UNKNOWN(n)".
const char* const kNames[] = {
    nullptr,
    "EVENT_TICK",
    "EVENT_SYNC_PAUSED",
    "EVENT_SYNC_RESUMED",
    "EVENT_DEVICE_NAME_CHANGED",
    "EVENT_FOLDER_CREATED",
    "EVENT_FOLDER_ADDED",
    "EVENT_FOLDER_DESTROYED",
    "EVENT_FOLDER_REMOVED",
    "EVENT_FOLDER_PERMISSION_CHANGED",
    "EVENT_FOLDER_SELECTIVE_SYNC_MODE_CHANGED",
    "EVENT_FOLDER_INVITE_GENERATED",
    "EVENT_FOLDER_PAUSED",
    "EVENT_FOLDER_RESUMED",
    "EVENT_FOLDER_MOVED",
    "EVENT_FOLDER_USER_ACCESS_CHANGED",
    "EVENT_PEER_FOUND",
    "EVENT_PEER_LOST",
    "EVENT_PEER_FOLDER_SYNC_ERROR",
    nullptr,
    "EVENT_LOCAL_FILE_ADDED",
    "EVENT_LOCAL_FILE_CHANGED",
    "EVENT_LOCAL_FILE_REMOVED",
    "EVENT_REMOTE_FILE_ADDED",
    "EVENT_REMOTE_FILE_CHANGED",
    "EVENT_REMOTE_FILE_REMOVED",
    "EVENT_FILE_DOWNLOAD_COMPLETED",
    "EVENT_NEW_ACCESS_REQUEST",
    "EVENT_DELETE_ACCESS_REQUEST",
    "EVENT_REQUEST_STATE_CHANGED",
    "EVENT_REQUEST_APPROVED",
    "EVENT_REQUEST_REJECTED",
    "EVENT_REQUEST_EXPIRED",
    "EVENT_NEW_SHARE_ADDED",
    "EVENT_LINK_SHARE_ADDED",
};

// The master folder (and the other service folders) make no events.
bool user_folder(const SyncFolder* folder) { return folder && !folder->IsServiceFolder(); }

// The folder must be non-null; every caller checks this before calling.
void set_folder(BencEntity& data, SyncFolder* folder) {
  BencEntity record = api_records::FolderToJson(*folder);
  data.insert("folder", record);
}

// The default registrar: it subscribes the dispatcher to the manager's core events under the name
// "apiv2".
bool register_with_manager(SyncCoreListener* listener) {
  return SyncManager::Instance()->AddListener(listener, "apiv2");
}

}  // namespace

V2EventDispatcher& V2EventDispatcher::Instance() {
  // Created on first use and never deleted, so no destructor runs at exit.
  static auto* instance = new V2EventDispatcher;
  return *instance;
}

qstring V2EventDispatcher::TypeName(int32_t type) {
  // The bounds come from the array's own size, so a name added to kNames widens the range; today
  // 19 gives "UNKNOWN(19)" and 40 gives "UNKNOWN(40)".
  if (type >= 0 && type < static_cast<int32_t>(sizeof kNames / sizeof kNames[0]) && kNames[type]) return kNames[type];
  return string_fmt("UNKNOWN(%d)", type);
}

void V2EventDispatcher::TurnHook(void*, bool second_tick, uint32_t) {
  // Events are delivered only on second ticks; the other arguments are ignored.
  if (second_tick) Instance().DeliverEvents();
}

void V2EventDispatcher::OnFirstWaiter() {
  // A registrar set in registrar_ takes the place of the manager subscription; listening_ records
  // whether registration succeeded.
  bool (*registrar)(SyncCoreListener*) = registrar_ ? registrar_ : register_with_manager;
  listening_ = registrar(this);
}

template <typename Fill>
void V2EventDispatcher::Raise(int32_t type, Fill&& fill) {
  // The record is built before the dispatcher's lock is taken: folder
  // records read state under the network lock, and delivery holds the
  // network lock while it takes the dispatcher's.
  BencEntity data;
  data.init_dict();
  data.set_int("type", type);
  data.set_string("typename", TypeName(type).c_str(), -1);
  fill(data);
  // The event is queued before the message is posted, so the processing that the message triggers
  // finds it waiting.
  AddEvent(std::move(data));
  SyncProcessApiEventsMessage::Post(this);
}

void V2EventDispatcher::RaiseFolder(int32_t type, SyncFolder* folder) {
  // Null folders and service folders raise nothing.
  if (!user_folder(folder)) return;
  Raise(type, [&](BencEntity& d) { set_folder(d, folder); });
}

void V2EventDispatcher::RaiseFile(int32_t type, const char* path, SyncFolder* folder, const PeerID* peer) {
  if (!user_folder(folder)) return;
  Raise(type, [&](BencEntity& d) {
    // A null path becomes empty text, so "path" is always present.
    d.set_string("path", path ? path : "", -1);
    // Only the remote file events pass a peer; its id goes out as Base32 text.
    if (peer) d.set_string("peerid", peer->ToBase32().c_str(), -1);
    set_folder(d, folder);
  });
}

void V2EventDispatcher::RaiseRequest(int32_t type, const std::shared_ptr<AccessRequest>& request) {
  // A null request raises nothing.
  if (!request) return;
  Raise(type, [&](BencEntity& d) { AccessRequestToJson(*request, true, *d.set_dict("request")); });
}

void V2EventDispatcher::OnSyncPaused() {
  Raise(kSyncPaused, [](BencEntity&) {});
}

void V2EventDispatcher::OnSyncResumed() {
  Raise(kSyncResumed, [](BencEntity&) {});
}

// A null name is sent as an empty "newname".
void V2EventDispatcher::OnDeviceNameChanged(const char* name) {
  Raise(kDeviceNameChanged, [&](BencEntity& d) { d.set_string("newname", name ? name : "", -1); });
}

void V2EventDispatcher::OnSyncFolderAdded(SyncFolder* folder) { RaiseFolder(kFolderAdded, folder); }
void V2EventDispatcher::OnSyncFolderDestroyed(SyncFolder* folder) { RaiseFolder(kFolderDestroyed, folder); }

void V2EventDispatcher::OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) {
  // The same filter as RaiseFolder; the event adds "fromalldevices" to the folder record.
  if (!user_folder(folder)) return;
  Raise(kFolderRemoved, [&](BencEntity& d) {
    d.set_bool("fromalldevices", from_all_devices);
    set_folder(d, folder);
  });
}

void V2EventDispatcher::OnSyncFolderPermissionChanged(SyncFolder* folder) {
  RaiseFolder(kFolderPermissionChanged, folder);
}
void V2EventDispatcher::OnSyncFolderPaused(SyncFolder* folder) { RaiseFolder(kFolderPaused, folder); }
void V2EventDispatcher::OnSyncFolderResumed(SyncFolder* folder) { RaiseFolder(kFolderResumed, folder); }
void V2EventDispatcher::OnSyncFolderMoved(SyncFolder* folder) { RaiseFolder(kFolderMoved, folder); }

void V2EventDispatcher::OnLocalFileAdded(const char* path, SyncFolder* folder) {
  RaiseFile(kLocalFileAdded, path, folder, nullptr);
}
void V2EventDispatcher::OnLocalFileChanged(const char* path, SyncFolder* folder) {
  RaiseFile(kLocalFileChanged, path, folder, nullptr);
}
void V2EventDispatcher::OnLocalFileRemoved(const char* path, SyncFolder* folder) {
  RaiseFile(kLocalFileRemoved, path, folder, nullptr);
}

void V2EventDispatcher::OnRemoteFileAdded(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) {
  // An event with no entry is dropped; the owner's id goes out as "peerid".
  if (entry) RaiseFile(kRemoteFileAdded, entry->GetLogicalPath().c_str(), folder, &owner);
}
void V2EventDispatcher::OnRemoteFileChanged(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) {
  if (entry) RaiseFile(kRemoteFileChanged, entry->GetLogicalPath().c_str(), folder, &owner);
}
void V2EventDispatcher::OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) {
  if (entry) RaiseFile(kRemoteFileRemoved, entry->GetLogicalPath().c_str(), folder, &owner);
}

void V2EventDispatcher::OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) {
  // The event needs both a user folder and an entry; "file" is added only when the entry has a
  // node.
  if (!user_folder(folder) || !entry) return;
  Raise(kFileDownloadCompleted, [&](BencEntity& d) {
    set_folder(d, folder);
    // The file's record when the entry is in the tree.
    if (SyncNode* node = entry->GetNode()) {
      BencEntity file;
      FileNodeToJson(*folder, node, FileMembers::kNone, file);
      d.insert("file", file);
    }
  });
}

void V2EventDispatcher::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& r) {
  RaiseRequest(kNewAccessRequest, r);
}
void V2EventDispatcher::OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& r) {
  RaiseRequest(kDeleteAccessRequest, r);
}
void V2EventDispatcher::OnRequestStateChanged(const std::shared_ptr<AccessRequest>& r) {
  RaiseRequest(kRequestStateChanged, r);
}

void V2EventDispatcher::OnRequestApproved(SyncFolder* folder) {
  // These three handlers check only for null, so unlike RaiseFolder they also report service
  // folders.
  if (folder) Raise(kRequestApproved, [&](BencEntity& d) { set_folder(d, folder); });
}
void V2EventDispatcher::OnRequestRejected(SyncFolder* folder) {
  if (folder) Raise(kRequestRejected, [&](BencEntity& d) { set_folder(d, folder); });
}
void V2EventDispatcher::OnRequestExpired(SyncFolder* folder) {
  if (folder) Raise(kRequestExpired, [&](BencEntity& d) { set_folder(d, folder); });
}

void V2EventDispatcher::OnNewShareAdded(SyncFolder* folder, int32_t error, bool read_only) {
  // Raised even without a folder, so a failed share still reports its error; "folder" is added
  // only when a folder exists.
  Raise(kNewShareAdded, [&](BencEntity& d) {
    d.set_int("error", error);
    d.set_bool("readonly", read_only);
    if (folder) set_folder(d, folder);
  });
}

void V2EventDispatcher::OnLinkShareAdded(SyncFolder* folder, int32_t error) {
  Raise(kLinkShareAdded, [&](BencEntity& d) {
    d.set_int("error", error);
    if (folder) set_folder(d, folder);
  });
}

// set_dict and set_list give the present value when there is one.
void V2EventDispatcher::AppendEvent(Waiter& waiter, const BencEntity& data) {
  // The waiter gets its own copy, and the queued record is left as it is.
  BencEntity copy = data;
  waiter.reply.set_dict("data")->set_list("events")->list_append(copy);
}

void V2EventDispatcher::SendEvents(Waiter& waiter, uint32_t last_id) {
  // Makes sure "data.events" exists, even as an empty list, before the reply is sent.
  BencEntity* d = waiter.reply.set_dict("data");
  d->set_list("events");
  // "id" and "status" are erased before they are set, so each holds only the new value.
  d->erase("id");
  d->set_int64("id", last_id);
  waiter.reply.erase("status");
  waiter.reply.set_int("status", 0);
  qstring content_type;
  // MakeJsonReply fills content_type, which the header then sends along with the body's length.
  qstring body = SyncApiCommon::MakeJsonReply(waiter.reply, content_type);
  HttpConnection* c = waiter.connection;
  c->send_header(body.size(), 200, content_type.c_str(), nullptr, true, true, nullptr, false);
  c->write(body.data(), body.size());
  // The body is written after the header, and then the response is finished.
  c->finish_response();
}
