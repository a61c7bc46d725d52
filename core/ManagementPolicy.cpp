// A management console's policies and actions applied to this device (see
// ManagementPolicy.h).
#include "core/ManagementPolicy.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/AdvancedSettingsRequests.h"
#include "core/NetworkSettings.h"
#include "core/SettingsTransaction.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FolderIdFile.h"
#include "files/SyncFilesController.h"
#include "foundation/DebugOptions.h"
#include "foundation/ErrorCodes.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "platform/StandardDirs.h"
#include "reports/FeedbackSender.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderConfig.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncFolder.h"

namespace {

// The management client's lines share its mask.
constexpr uint32_t kLogMask = 4;

// A byte string without NUL bytes, as text; false for anything else.
bool text_of(const BencEntity* value, qstring* out) {
  // A missing entry or one of another type is refused before any bytes are read.
  if (!value || !value->is_string()) return false;
  size_t length = 0;
  const char* bytes = value->get_bytes(&length);
  // A byte string with an inner NUL is refused, since later uses through c_str() would silently
  // cut it at that byte.
  if (!bytes || memchr(bytes, 0, length)) return false;
  out->assign(bytes, length);
  return true;
}

// A boolean is an integer (0 false, anything else true); other types and a
// missing key take the default.
bool flag_of(const BencEntity& dict, const char* key, bool fallback) {
  const BencEntity* value = dict.find(key);
  if (!value) return fallback;
  // Both integer forms count as flags: 0 gives false, and any other value, 5 or -1 alike, gives
  // true.
  if (value->is_int() || value->type() == BENC_INT_TEXT) return value->as_int64() != 0;
  if (value->type() == BENC_BOOL) return value->as_bool();
  return fallback;
}

// The text split on ";", empty pieces kept.
std::vector<qstring> split_list(const qstring& text) {
  std::vector<qstring> out;
  size_t at = 0;
  // Examples: "a;;b" gives "a", "" and "b"; "a;" gives "a" and ""; an empty text gives one empty
  // piece.
  for (;;) {
    size_t end = text.find(';', at);
    if (end == qstring::npos) {
      out.push_back(qstring(text.substr(at)));
      return out;
    }
    out.push_back(qstring(text.substr(at, end - at)));
    at = end + 1;
  }
}

// The first occurrence of `macro` becomes what `value` gives (asked only
// when the macro is there).
template <typename F>
void replace_first(qstring& text, const char* macro, F&& value) {
  size_t at = text.find(macro);
  if (at != qstring::npos) text.replace(at, strlen(macro), value());
}

// The JSON text of the advanced settings for the log: a secret row's value
// is never written.
qstring settings_for_log(const BencEntity& settings) {
  // The masking works on a copy, so the dictionary that is applied afterwards keeps its real
  // values.
  BencEntity copy(settings);
  if (BencDict* items = copy.dict_items()) {
    for (auto& item : *items) {
      SettingId id = Settings::FindByName(item.first.bytes());
      // Keys that name no setting are written as they came.
      if (id != kNoSetting && Settings::IsSecret(id)) {
        item.second.free();
        item.second.init_text("***");
      }
    }
  }
  return copy.to_json_string();
}

// The stored value as text, compared before and after a commit to find which settings really
// changed.
qstring current_text(SettingId id) { return qstring::adopt(Settings::GetText(id, false, true)); }

void announce_to_tracker(SyncFolder& folder) {
  // Only a SyncDiscovery can announce; a folder with another kind of discovery, or none, is left
  // alone.
  if (auto* discovery = dynamic_cast<SyncDiscovery*>(folder.GetDiscovery())) discovery->AnnounceToTracker(true);
}

}  // namespace

// The hooks hold every outside effect the policy reaches for: the tracker announcement, the
// network reapply, the log upload and the home and downloads directories.
ManagementPolicy::ManagementPolicy(SyncManager& manager) : manager_(manager) {
  hooks_.announce = announce_to_tracker;
  // As the API's advanced settings do: a full network rebuild would also
  // close the console's own connection before the policy is answered.
  hooks_.reapply_network = [] { ApplyNetworkSettings(false, true); };
  hooks_.upload_logs = [](const qstring& url, const qstring& token) {
    return FeedbackSender::Start(url.c_str(), "", true, token.c_str());
  };
  hooks_.home = [] { return qstring(GetHomeDirectory().c_str()); };
  hooks_.downloads = [] { return qstring(GetDownloadsDirectory().c_str()); };
}

// Order of steps: server time, connectivity, folders, advanced settings, schedule. A wrong state,
// a wrong "m" or bad connectivity settings are only logged; only failed folders or advanced
// settings make the result false.
bool ManagementPolicy::ApplyPolicy(ManagementPolicyContext& client, const BencEntity& policy) {
  const char* state = client.StateName();
  const int64_t current = client.PolicyId();
  qstring m;
  if (strcmp(state, "CONNECTED") != 0)
    log_info(kLogMask, "ManagedClient[%s][%Ld]: policy received in state %s", state, current, state);
  // The only case in which nothing of the policy is applied.
  if (!policy.is_dict()) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: policy message that is not a dictionary", state, current);
    return false;
  }
  if (!text_of(policy.find("m"), &m) || m != "policy")
    log_info(kLogMask, "ManagedClient[%s][%Ld]: policy message with \"m\" other than \"policy\"", state, current);

  const int64_t id = policy.get_int64("id", -1);
  const int64_t ts = policy.get_int64("ts", -1);
  // A missing or non-positive "ts" leaves the clock offset as it was.
  if (ts > 0) {
    manager_.GetActiveWarnings().SetTimeOffset(ts);
    manager_.GetActiveWarnings().CheckTimeDifference();
  }

  if (const BencEntity* connectivity = policy.find("connectivity_settings")) {
    if (!connectivity->is_dict() || !ApplyConnectivitySettings(client, *connectivity))
      log_info(kLogMask,
               "ManagedClient[%s][%Ld]: policy[%Ld] applying - received invalid or empty connectivity settings: \"%S\"",
               state, current, id, connectivity->to_json_string().c_str());
  } else {
    log_info(kLogMask,
             "ManagedClient[%s][%Ld]: policy[%Ld] applying - connectivity settings (trackers, relays, push_proxies) "
             "were not supplied",
             state, current, id);
  }

  bool status = true;
  // A missing "folders" key leaves every folder as it is and keeps the status true; a key of
  // another type changes nothing but makes the result false.
  if (const BencEntity* folders = policy.find("folders")) {
    if (folders->is_dict()) {
      status = ApplyFolders(client, *folders);
    } else {
      log_info(kLogMask, "ManagedClient[%s][%Ld]: policy[%Ld] folders are not a dictionary, no folder is changed",
               state, current, id);
      status = false;
    }
  }

  if (const BencEntity* advanced = policy.find("advanced_settings")) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: policy[%Ld] applying - advanced settings: \"%S\"", state, current, id,
             advanced->is_dict() ? settings_for_log(*advanced).c_str() : advanced->to_json_string().c_str());
    if (!advanced->is_dict() || !ApplyAdvancedSettings(client, *advanced)) {
      log_info(kLogMask, "ManagedClient[%s][%Ld]: policy[%Ld] applying - not all advanced settings were applied", state,
               current, id);
      status = false;
    }
  }

  // A missing, non-list or empty schedule disables bandwidth scheduling, so each policy replaces
  // the previous schedule entirely.
  const BencEntity* schedule = policy.find("schedule");
  if (schedule && schedule->is_list() && schedule->list_size() > 0) {
    manager_.GetBandwidthScheduler().SetRules(*schedule);
    log_info(kLogMask, "ManagedClient[%s][%Ld]: policy[%Ld] applying - speed limitation schedule: %S", state, current,
             id, schedule->to_json_string().c_str());
  } else {
    manager_.GetBandwidthScheduler().Disable();
  }

  // The old id is printed twice, as the client prefix and as the "old id" field.
  log_info(kLogMask, "ManagedClient[%s][%Ld]: policy[%Ld] applying - old id: %Lu, new id: %Ld, status: %d", state,
           current, id, current, id, status ? 1 : 0);
  return status;
}

bool ManagementPolicy::ApplyConnectivitySettings(ManagementPolicyContext& client, const BencEntity& settings) {
  // The first three lists become the folder configuration; the fourth only supplies the events
  // server.
  static const char* const kKeys[4] = {"trackers", "relays", "push_proxies", "events_servers"};
  std::vector<qstring> lists[4];
  bool any = false;
  for (int i = 0; i < 4; i++) {
    qstring text;
    // A key that is missing, not text or empty leaves its list empty; the settings are refused
    // only when all four are like that.
    if (!text_of(settings.find(kKeys[i]), &text) || text.empty()) continue;
    lists[i] = split_list(text);
    any = true;
  }
  if (!any) return false;
  // Built whenever any list is given, so a policy with only "events_servers" still installs a
  // configuration with three empty lists.
  client.SetFolderConfig(FolderConfig::AddConfig(qstring(client.ManagementHost()), lists[0], lists[1], lists[2]));
  const std::vector<qstring>& events = lists[3];
  if (!events.empty()) {
    // One entry is picked at random: with three entries, random_u32() % 3 gives index 0, 1 or 2;
    // its "{MANAGEMENT_HOST}" macro is then filled in.
    const qstring& entry = events[random_u32() % events.size()];
    client.SetEventsServerAddress(ReplaceManagementHost(client.ManagementHost(), entry));
  }
  return true;
}

bool ManagementPolicy::ApplyFolders(ManagementPolicyContext& client, const BencEntity& folders) {
  const char* state = client.StateName();
  const int64_t current = client.PolicyId();
  // A section without a list of items is malformed: taken as "no folder",
  // it would remove every folder of the device.
  const BencEntity* items = folders.find("items");
  if (!items || !items->is_list()) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: policy folders without a valid \"items\" list, no folder is changed",
             state, current);
    return false;
  }
  bool status = true;
  // Ids of the folders whose items applied; whatever folder is not in this set counts as extra.
  std::set<uint64_t> kept;
  const int64_t count = items->list_size();
  for (int64_t i = 0; i < count; i++) {
    uint64_t id = ApplyFolderItem(client, *items->list_at(i));
    if (id)
      kept.insert(id);
    else
      status = false;
  }

  qstring extra;
  // A missing or non-text "extra_folders" leaves the text empty, which is neither "keep" nor
  // "remove_from_disk": extra folders are then removed with their files left on disk.
  text_of(folders.find("extra_folders"), &extra);
  if (extra == "keep") return status;
  const bool delete_files = extra == "remove_from_disk";
  // A folder whose item failed is not in the kept set: removing extra
  // folders after a failure would take folders the policy meant to keep.
  if (!status) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: not every folder of the policy applied, extra folders are kept", state,
             current);
    return status;
  }
  // The folder list is taken once, before any removal.
  const std::vector<SyncFolder*> snapshot = manager_.GetFolders();
  for (SyncFolder* folder : snapshot) {
    // Service folders are never removed by a policy.
    if (folder->IsServiceFolder() || kept.count(folder->GetId())) continue;
    log_info(kLogMask, "ManagedClient[%s][%Ld]: removing folder \"%s\" that the policy does not name%s", state, current,
             folder->GetPath().c_str(), delete_files ? ", with its files" : "");
    if (!manager_.RemoveFolder(folder, true, delete_files))
      log_error("ManagedClient[%s][%Ld]: the folder \"%s\" could not be removed", state, current,
                folder->GetPath().c_str());
  }
  return status;
}

uint64_t ManagementPolicy::ApplyFolderItem(ManagementPolicyContext& client, const BencEntity& item) {
  const char* state = client.StateName();
  const int64_t current = client.PolicyId();
  if (!item.is_dict()) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: received a folder item that is not a dictionary", state, current);
    return 0;
  }
  qstring secret, name, path;
  // A missing secret or name is only logged; the item goes on and is judged by its key and its
  // path below.
  const bool has_secret = text_of(item.find("secret"), &secret);
  const bool has_name = text_of(item.find("name"), &name);
  if (!has_secret || !has_name)
    log_info(kLogMask, "ManagedClient[%s][%Ld]: received a folder item without \"secret\" or \"name\"", state, current);

  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(secret.c_str());
  // Neither the user's master key nor an invitation key makes an ordinary
  // folder; the key text is a secret and stays out of the log.
  std::shared_ptr<SyncSecret> parsed = key ? key->GetSecret() : nullptr;
  if (!key || !key->IsValid() || key->IsInvitation() || !parsed || parsed->IsMasterKey()) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: received invalid folder key \"%s\"", state, current, LogSecret(secret));
    return 0;
  }
  // A folder that already has this share id is updated instead of created.
  const Vector<uint8_t> share_id = key->GetShareId();
  SyncFolder* folder = manager_.FindFolderByShareId(share_id);

  // Without a path the folder goes under the folders storage by its name, e.g. storage
  // "/srv/folders" and name "Docs" give "/srv/folders/Docs".
  if (!text_of(item.find("path"), &path)) {
    if (name.empty()) {
      // The folders storage itself would become the folder.
      log_info(kLogMask, "ManagedClient[%s][%Ld]: folder \"%B\" has neither a path nor a name", state, current,
               &share_id);
      return 0;
    }
    path = path_join(FoldersStorage(), name);
  }
  // Macros are expanded before the path is made full; when get_full_path gives null, the expanded
  // path is kept.
  path = ExpandPathMacros(path);
  if (char* full = get_full_path(path.c_str())) path = qstring::adopt(full);

  log_info(kLogMask, "ManagedClient[%s][%Ld]: received folder info - shareid: %B, access: %S, path: \"%s\"", state,
           current, &share_id, key->CanWrite() ? "rw" : "ro", path.c_str());

  if (folder) {
    // The update's result is not checked: a folder whose relocation fails still returns its id and
    // counts as kept.
    UpdateManagedFolder(client, *folder, key, path);
  } else {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: folder doesn't exist, trying to create", state, current);
    int32_t error = 0;
    const int32_t mode = key->CanWrite() ? kFolderAccessReadWrite : kFolderAccessReadOnly;
    // The directory policy is applied by the addition itself: a path outside
    // it is refused (error 108) like any other new folder's.
    folder = manager_.CreateFolder(path.c_str(), key, &error, 1, mode, kSyncFolderRegular, 0, false);
    if (!folder) {
      // Only a nonzero error code is logged and sent to the console; a failure without a code just
      // returns 0.
      if (error) {
        qstring text;
        get_error_message(text, error);
        log_info(kLogMask, "ManagedClient[%s][%Ld]: can't add folder \"%B\": %s", state, current, &share_id,
                 text.c_str());
        client.SendShareError(*key, error);
      }
      return 0;
    }
  }
  // Preferences apply to new and existing folders alike, after the folder is known.
  if (const BencEntity* preferences = item.find("preferences"); preferences && preferences->is_dict())
    ApplyFolderPreferences(*folder, *preferences);
  return folder->GetId();
}

bool ManagementPolicy::UpdateManagedFolder(ManagementPolicyContext& client, SyncFolder& folder,
                                           const std::shared_ptr<FolderKey>& key, const qstring& path) {
  const char* state = client.StateName();
  const int64_t current = client.PolicyId();
  // Only an unmanaged old key gives a secret to compare; any other kind of key skips the key type
  // change.
  const std::shared_ptr<FolderKey>& old_key = folder.GetKey();
  std::shared_ptr<SyncSecret> old_secret =
      old_key && old_key->GetKind() == FolderKey::kUnmanaged ? old_key->GetSecret() : nullptr;
  std::shared_ptr<SyncSecret> new_secret = key->GetSecret();
  if (old_secret && new_secret && old_secret->GetType() != new_secret->GetType()) {
    const Vector<uint8_t> share_id = folder.GetShareId();
    log_info(kLogMask, "ManagedClient[%s][%Ld]: changing folder \"%B\" key type from %d to %d", state, current,
             &share_id, static_cast<int>(old_secret->GetType()), static_cast<int>(new_secret->GetType()));
    // A busy folder takes the key once its files controller is free.
    if (!folder.ChangeKeyKind(key))
      log_info(kLogMask, "ManagedClient[%s][%Ld]: folder \"%B\" is busy; its key changes once it is free", state,
               current, &share_id);
  }

  // Paths are compared in normalized form, so the same directory written differently does not move
  // the folder.
  const qstring normal = NormalizeFolderPath(path.c_str());
  if (normal == folder.GetPath()) return true;
  // When the identity file at the new path matches the folder's read-only id, the folder is taken
  // as already being there and is not moved.
  if (old_key) {
    FolderIdFile identity;
    identity.Init(normal, old_key->GetReadOnlyId(), false, false);
    if (identity.Verify()) return true;
  }
  log_info(kLogMask, "ManagedClient[%s][%Ld]: changing folder path from \"%s\" to \"%s\"", state, current,
           folder.GetPath().c_str(), path.c_str());
  // SetPath gives a nonzero code on failure; the configuration is saved only after a successful
  // move.
  if (int32_t code = folder.SetPath(path, true)) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: can't relocate folder - code: %d", state, current, code);
    return false;
  }
  manager_.ForceConfigSave();
  return true;
}

void ManagementPolicy::ApplyFolderPreferences(SyncFolder& folder, const BencEntity& preferences) {
  DiscoverySettings& discovery = folder.GetDiscoverySettings();
  // Each missing preference takes the global folder default, not the folder's current value, so a
  // policy that omits "use_tracker" resets it; overwrite mode defaults to true.
  discovery.use_lan_broadcast = flag_of(preferences, "search_lan", g_settings.folder_defaults_use_lan_broadcast);
  discovery.use_relay = flag_of(preferences, "use_relay_server", g_settings.folder_defaults_use_relay);
  discovery.use_tracker = flag_of(preferences, "use_tracker", g_settings.folder_defaults_use_tracker);
  if (const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController())
    controller->ChangeOverwriteMode(flag_of(preferences, "overwrite_changes", true));

  const BencEntity* labels = preferences.find("labels");
  if (labels && labels->is_list()) {
    // Both sides are sets, so order and duplicates do not count: policy labels ["b","a","a"] equal
    // current labels ["a","b"] and cause no announcement.
    std::set<qstring> wanted;
    for (int64_t i = 0; i < labels->list_size(); i++) {
      qstring label;
      if (text_of(labels->list_at(i), &label)) wanted.insert(label);
    }
    const std::set<qstring> now(discovery.labels.begin(), discovery.labels.end());
    if (wanted != now) {
      discovery.labels.assign(wanted.begin(), wanted.end());
      // The tracker is told only when the set of labels really changes.
      hooks_.announce(folder);
    }
  }
  // The configuration is saved even when no preference changed.
  manager_.ForceConfigSave();
}

qstring ManagementPolicy::ExpandPathMacros(const qstring& path) {
  qstring out = path;
  // Each macro is replaced only at its first occurrence, and only the hook of a macro that is
  // present gets called.
  replace_first(out, "%HOME%", [this] { return hooks_.home(); });
  replace_first(out, "%DOWNLOADS%", [this] { return hooks_.downloads(); });
  replace_first(out, "%FOLDERS_STORAGE%", [this] { return FoldersStorage(); });
  return out;
}

qstring ManagementPolicy::ReplaceManagementHost(const std::string& host, const qstring& text) {
  qstring out = text;
  // The host without its port: a bracketed IPv6 address keeps its brackets,
  // a bare IPv6 address (more than one colon) has no port to cut.
  std::string name = host;
  // Examples: "host:8443" gives "host"; "[::1]:8443" gives "[::1]"; "fe80::1" stays whole; "host"
  // without a port stays whole, since substr up to npos keeps everything.
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    if (close != std::string::npos) name.resize(close + 1);
  } else if (name.find(':') == name.rfind(':')) {
    name = name.substr(0, name.find(':'));
  }
  // Only the first "{MANAGEMENT_HOST}" is replaced; text without it comes back unchanged.
  replace_first(out, "{MANAGEMENT_HOST}", [&name] { return name; });
  return out;
}

// Decided on first use and kept: a later change to folders_storage_path is not seen by this
// object, and an empty setting falls back to the downloads directory.
const qstring& ManagementPolicy::FoldersStorage() {
  if (!storage_known_) {
    storage_ = g_settings.folders_storage_path;
    if (storage_.empty()) storage_ = hooks_.downloads();
    storage_known_ = true;
  }
  return storage_;
}

bool ManagementPolicy::ApplyAdvancedSettings(ManagementPolicyContext& client, const BencEntity& settings) {
  const BencDict* items = settings.dict_items();
  if (!items) return false;
  // Every value goes through the settings' validators; the acceptable ones
  // are stored even when another is refused.
  std::unique_ptr<SettingsTransaction> t = SettingsTransaction::Create(SettingsTransaction::kLegacy, false);
  // Without a transaction nothing is applied and the settings count as failed.
  if (!t) return false;
  for (const auto& item : *items) {
    const char* key = item.first.bytes();
    qstring text;
    // An unreadable value is still added, so that it gets a record and is reported as refused
    // below.
    const bool readable = RequestValueText(item.second, &text);
    t->Add(key, text.c_str());
    // The record just added is the last one, so it belongs to this key.
    SettingRecord& record = *t->records().back();
    if (record.result == kRecordUnrecognized) continue;
    const SettingsEntry* entry = Settings::GetEntry(record.id);
    const int type = Settings::GetType(record.id);
    // Binary settings cannot be set from a policy and are marked as of invalid type, as is any
    // value that gave no text.
    if (!readable || type == kSettingFixedBinary || type == kSettingBinary) record.result = kRecordInvalidType;
    // Outside services' addresses are the configuration file's alone.
    else if (entry && (entry->flags & kSettingFileOnly))
      record.result = kRecordReadOnly;
  }
  std::vector<qstring> before;
  // Kept index for index with the records; a record without a setting gets an empty text.
  for (const auto& r : t->records()) before.push_back(r->id == kNoSetting ? qstring() : current_text(r->id));
  const SockAddr any = SockAddr::any();
  const bool committable = t->Check(&any) == SettingsTransaction::kCommittable;
  if (committable) t->Commit();

  bool all = true;
  bool changed = false;
  for (size_t i = 0; i < t->records().size(); i++) {
    const SettingRecord& r = *t->records()[i];
    // An unknown key is only logged: it neither makes the result false nor is sent back to the
    // console.
    if (r.result == kRecordUnrecognized) {
      log_info(0x8000, "Settings: invalid option key name: \"%S\"", r.name.c_str());
    } else if (r.result != kRecordAcceptable) {
      log_info(0x8000, "Settings: value of \"%S\" refused: %s", r.name.c_str(), SettingRecord::ResultText(r.result));
    } else {
      const qstring after = current_text(r.id);
      // An accepted value equal to the old one is no change, so it alone causes no save and no
      // network reapply.
      if (after == before[i]) continue;
      changed = true;
      // Values of secret settings are masked in the log.
      if (Settings::IsSecret(r.id))
        log_info(0x8000, "Settings: changed \"%S\" from \"%s\" to \"%s\"", r.name.c_str(), LogSecret(before[i]),
                 LogSecret(after));
      else
        log_info(0x8000, "Settings: changed \"%S\" from \"%s\" to \"%s\"", r.name.c_str(), before[i].c_str(),
                 after.c_str());
      continue;
    }
    // Only refused values of known settings reach here, and each is reported to the console on its
    // own.
    all = false;
    client.SendSettingError(r.name, r.result, SettingRecord::ResultText(r.result));
  }
  // Saved and reapplied once for the whole batch, never per setting.
  if (changed) {
    Settings::Save();
    hooks_.reapply_network();
  }
  // "logger_mask" is set straight on the debug options, whatever the transaction decided, and cut
  // to 32 bits.
  if (const BencEntity* mask = settings.find("logger_mask"); mask && mask->is_int() && DebugOptions::get())
    DebugOptions::get()->set_log_mask(static_cast<uint32_t>(mask->as_int64()));
  return all;
}

bool ManagementPolicy::OnAction(ManagementPolicyContext& client, const BencEntity& action) {
  qstring m, what, server, token;
  if (!action.is_dict()) return false;
  // Any message that is not a well-formed "upload_logs" action gives false without a log line.
  if (!text_of(action.find("m"), &m) || m != "action" || !text_of(action.find("action"), &what)) return false;
  if (what != "upload_logs" || !text_of(action.find("server"), &server)) return false;
  // The token is handed on as the bytes it is.
  const BencEntity* token_value = action.find("token");
  if (!token_value || !token_value->is_string()) return false;
  size_t length = 0;
  const char* bytes = token_value->get_bytes(&length);
  // A null byte pointer gives an empty token.
  token.assign(bytes ? bytes : "", bytes ? length : 0);
  // The server text has its "{MANAGEMENT_HOST}" macro filled with the management host without its
  // port.
  const qstring url = ReplaceManagementHost(client.ManagementHost(), server);
  if (!hooks_.upload_logs(url, token)) {
    log_info(kLogMask, "ManagedClient[%s][%Ld]: the log upload could not be started", client.StateName(),
             client.PolicyId());
    return false;
  }
  return true;
}

void InstallManagementPolicy(SyncManager& manager) {
  // A function-local static: one policy for the life of the process, built on the first call with
  // that call's manager; later calls register the same object again and their manager is not used.
  static ManagementPolicy policy(manager);
  SetManagementPolicyHandler(&policy);
}
