// The UI event table (see SyncUIEventCallbackListener.h).
#include "DesktopUI/SyncUIEventCallbackListener.h"

#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "foundation/EventNotification.h"
#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "identity/AccessRequest.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "platform/Localize.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// The message texts are looked up through LocalizeString first and then filled by string_fmt, so
// each '%s' and '%d' is filled in the order the handler passes its arguments.
const char kFolderMissing[] =
    "Can't find '%s', because it must have been moved or deleted. Please choose correct location in Folder "
    "preferences.";
const char kNoPermission[] = "You don't have enough permissions to access '%s'.";
const char kServiceFiles[] =
    "Can't sync '%s', because its service files are not correct or missing. Please re-add the folder.";
const char kDatabase[] = "Can't sync '%s' because of a database error.";
const char kLowDiskSpace[] = "You are running low on disk space, so some files in '%s' might not sync.";
const char kLocked[] = "Can't sync '%s', because it is locked by another application.";
const char kRenamed[] = "Illegal characters in '%s' on this device were replaced by the supported ones.";
const char kTooLarge[] = "Can't sync '%s', because the file system on your disk doesn't support writing large files.";
const char kBadTime[] = "%s has invalid modification time and may cause other files to be rewritten.";
// Filled with the folder path, the peer's display name and the allowed difference in whole
// minutes: a sync_max_time_diff of 600 seconds reads as 10.
const char kTimeDifference[] =
    "'%s' is not syncing with '%s' because the time difference between two devices is more than %d minutes.";

// Wraps any value as {"value": ...} and writes it with the JSON writer, which quotes and escapes
// strings, so a path or peer text cannot change the event's shape.
qstring json_of(BencEntity& value) {
  BencEntity root;
  root.init_dict();
  root.insert("value", value);
  return root.to_json_string();
}

// The folder's id as unsigned decimal text, the form every event uses in its "folder" or
// "folderid" key.
qstring folder_id_text(const SyncFolder* folder) { return string_fmt("%Lu", folder->GetId()); }

// Service folders (the master folder) tell the page nothing of their own.
bool ordinary(const SyncFolder* folder) { return folder && !folder->IsServiceFolder(); }

}  // namespace

// The text becomes a text value of the given length, and can_deferred is passed on unchanged to
// SendEvent.
void SyncUIEventCallbackListener::SendMessage(const qstring& text, bool can_deferred) {
  BencEntity value;
  value.init_text(text.c_str(), static_cast<int64_t>(text.size()));
  SendEvent(kEventMessage, json_of(value), can_deferred);
}

// A null folder sends nothing; otherwise the event carries {"value": {"folder": id}}.
void SyncUIEventCallbackListener::SendFolderEvent(uint32_t id, const SyncFolder* folder) {
  if (!folder) return;
  BencEntity value;
  value.init_dict();
  qstring folder_id = folder_id_text(folder);
  value.set_string("folder", folder_id.c_str());
  SendEvent(id, json_of(value), false);
}

// Without a sync manager no warning counts as active, so the caller still sends its message.
bool SyncUIEventCallbackListener::WarningActive(int32_t code) {
  SyncManager* m = SyncManager::ExistingInstance();
  return m && m->GetActiveWarnings().Has(code);
}

// False when there is no manager, no master folder or no folder; otherwise the two ids are
// compared.
bool SyncUIEventCallbackListener::IsMasterFolder(const SyncFolder* folder) {
  SyncManager* m = SyncManager::ExistingInstance();
  const SyncMasterFolder* master = m ? m->GetMasterFolderController().GetMasterFolder() : nullptr;
  return master && folder && master->GetId() == folder->GetId();
}

// Pausing and resuming share one event id; the page tells them apart by the boolean value.
void SyncUIEventCallbackListener::OnSyncPaused() { SendEvent(kEventPaused, "{ \"value\": true}", false); }

void SyncUIEventCallbackListener::OnSyncResumed() { SendEvent(kEventPaused, "{ \"value\": false}", false); }

void SyncUIEventCallbackListener::OnDebugLoggingChanged(bool on) {
  SendEvent(kEventDebugLogging, on ? "{ \"value\": true}" : "{ \"value\": false}", false);
}

// Events without a value carry an empty JSON text.
void SyncUIEventCallbackListener::OnIdentitySet() { SendEvent(kEventIdentitySet, "", false); }

// Only the four folder error codes below produce a message, and any other code is dropped. Service
// folders are skipped, and the message names the folder by its path.
void SyncUIEventCallbackListener::OnSyncFolderError(SyncFolder* folder, int32_t error) {
  if (!ordinary(folder)) return;
  const char* text = nullptr;
  switch (error) {
    case kErrorFolderMissing: text = kFolderMissing; break;
    case kErrorNoPermission: text = kNoPermission; break;
    case kErrorServiceFiles: text = kServiceFiles; break;
    case kErrorDatabase: text = kDatabase; break;
    default: return;
  }
  SendMessage(string_fmt(LocalizeString(text), folder->GetPath().c_str()), true);
}

// Unlike the folder errors, this message names the folder by its name, not its path.
void SyncUIEventCallbackListener::OnLowDiskSpace(SyncFolder* folder) {
  if (!ordinary(folder)) return;
  SendMessage(string_fmt(LocalizeString(kLowDiskSpace), folder->GetName().c_str()), true);
}

void SyncUIEventCallbackListener::OnPeerFolderSyncError(SyncFolder* folder, SyncPeer* peer) {
  if (!folder || !peer) return;
  // The time-difference message goes out only while that warning is not already active. The peer
  // error event below is sent for every error code, including this one.
  if (peer->sync_error_code == kErrorTimeDifference && !WarningActive(kErrorTimeDifference))
    SendMessage(string_fmt(LocalizeString(kTimeDifference), folder->GetPath().c_str(), peer->GetDisplayName().c_str(),
                           g_settings.sync_max_time_diff / 60),
                false);
  BencEntity value;
  value.init_dict();
  qstring folder_id = folder_id_text(folder);
  qstring peer_id = peer->GetId().ToBase32();
  value.set_string("folderid", folder_id.c_str());
  value.set_string("peerid", peer_id.c_str());
  value.set_int("error", peer->sync_error_code);
  // The peer's error text is passed with its size rather than read up to a terminator.
  value.set_string("errmsg", peer->sync_error.data(), static_cast<int64_t>(peer->sync_error.size()));
  // Lets the page tell errors of the master folder apart; the answer comes from the overridable
  // IsMasterFolder.
  value.set_bool("ismasterfolder", IsMasterFolder(folder));
  SendEvent(kEventPeerSyncError, json_of(value), false);
}

void SyncUIEventCallbackListener::OnFileLocked(SyncFolder* folder, SyncFileEntry* entry) {
  // Sent only when the entry still carries the locked flag.
  if (!ordinary(folder) || !entry || !entry->HasFlag(SyncFileEntry::kLocked)) return;
  SendMessage(string_fmt(LocalizeString(kLocked), entry->GetName().c_str()), true);
}

void SyncUIEventCallbackListener::OnFileRenamedLocally(SyncFileEntry* entry, SyncFolder* folder) {
  if (!ordinary(folder) || !entry) return;
  qstring name = entry->GetName();
  // A message is sent only when the name on disk has the same length as the entry's name; any
  // change of length sends nothing.
  if (entry->GetNameOnDisk().size() != name.size()) return;
  SendMessage(string_fmt(LocalizeString(kRenamed), name.c_str()), false);
}

void SyncUIEventCallbackListener::OnFileTooLarge(SyncFolder* folder, SyncFileEntry* entry) {
  if (!ordinary(folder) || !entry) return;
  SendMessage(string_fmt(LocalizeString(kTooLarge), entry->GetName().c_str()), true);
}

void SyncUIEventCallbackListener::OnInvalidModificationTime(SyncFileEntry* entry, SyncFolder* folder) {
  // Only plain files produce this message; every other entry type is ignored.
  if (!ordinary(folder) || !entry || entry->GetType() != SyncFileEntry::kFile) return;
  SendMessage(string_fmt(LocalizeString(kBadTime), entry->GetName().c_str()), true);
}

void SyncUIEventCallbackListener::SendRequestEvent(uint32_t id, const AccessRequest* request) {
  if (!request) return;
  BencEntity value;
  value.init_dict();
  // A request without a folder or without an identity still sends its event, with an empty string
  // in that key.
  const qstring folder = request->folder() ? folder_id_text(request->folder()) : qstring();
  const qstring fingerprint = request->identity() ? request->identity()->GetId() : qstring();
  value.set_string("folder", folder.c_str());
  value.set_string("fingerprint", fingerprint.c_str());
  SendEvent(id, json_of(value), false);
}

void SyncUIEventCallbackListener::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) {
  // A new request is sent as the same kEventAccessRequest event that a change of state sends.
  std::shared_ptr<AccessRequest> copy = request;
  OnRequestStateChanged(copy);
}

void SyncUIEventCallbackListener::OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) {
  SendRequestEvent(kEventAccessRequest, request.get());
}

void SyncUIEventCallbackListener::OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) {
  SendRequestEvent(kEventAccessRequestDeleted, request.get());
}

void SyncUIEventCallbackListener::OnIdentityUpdated(SyncMasterFolder* master) {
  // Nothing is sent when there is no master folder, no key or no secret.
  const FolderKey* key = master ? master->GetKey().get() : nullptr;
  std::shared_ptr<SyncSecret> secret = key ? key->GetSecret() : nullptr;
  if (!secret) return;
  BencEntity value;
  value.init_dict();
  const qstring text = secret->GetText();
  // The secret goes to the page as plain text; log lines of events replace it, because
  // IsMaskedLogKey matches the key "secret".
  value.set_string("secret", text.c_str());
  SendEvent(kEventIdentityUpdated, json_of(value), false);
}

void SyncUIEventCallbackListener::OnIncompatibleDeviceDetected(const PeerID& device) {
  BencEntity value;
  value.init_dict();
  const qstring id = device.ToBase32();
  value.set_string("peerid", id.c_str());
  SendEvent(kEventIncompatibleDevice, json_of(value), false);
}

// The notification writes its own fields into the dictionary before it is wrapped as the value.
void SyncUIEventCallbackListener::OnNotificationChanged(const EventNotification& notification) {
  BencEntity value;
  value.init_dict();
  notification.Serialize(value);
  SendEvent(kEventNotificationChanged, json_of(value), false);
}

// Approved, rejected and expired requests share SendFolderEvent and differ only in their event id.
void SyncUIEventCallbackListener::OnRequestApproved(SyncFolder* folder) {
  SendFolderEvent(kEventRequestApproved, folder);
}

void SyncUIEventCallbackListener::OnRequestRejected(SyncFolder* folder) {
  SendFolderEvent(kEventRequestRejected, folder);
}

void SyncUIEventCallbackListener::OnRequestExpired(SyncFolder* folder) {
  SendFolderEvent(kEventRequestExpired, folder);
}

void SyncUIEventCallbackListener::OnMasterFolderDisconnected() { SendEvent(kEventMasterFolderDisconnected, "", false); }

void SyncUIEventCallbackListener::OnFoldersChangesApplied() { SendEvent(kEventFoldersChangesApplied, "", false); }

void SyncUIEventCallbackListener::OnDevicesLoaded() { SendEvent(kEventDevicesLoaded, "", false); }

void SyncUIEventCallbackListener::OnLocalStorageChanged() { SendEvent(kEventLocalStorageChanged, "", false); }

void SyncUIEventCallbackListener::OnMasterFolderConnectTimeout() {
  SendEvent(kEventMasterFolderConnectTimeout, "", false);
}

void SyncUIEventCallbackListener::OnMasterFolderSyncTimeout() { SendEvent(kEventMasterFolderSyncTimeout, "", false); }
