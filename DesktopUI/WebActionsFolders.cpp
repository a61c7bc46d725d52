// The dispatcher's folder actions: adding, listing, configuring, moving and
// removing folders, their known hosts, and new keys. Paths from the page go
// through the directory policy before a folder is made or moved there.
#include <cerrno>
#include <cstring>
#include <vector>

#include "DesktopUI/WebActionFolderFiles.h"
#include "DesktopUI/WebActionFolderList.h"
#include "DesktopUI/WebActions.h"
#include "core/FolderFacts.h"
#include "core/FolderPlacement.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "identity/MasterFolderController.h"
#include "identity/MdFolderRecords.h"
#include "identity/SyncMasterFolder.h"
#include "platform/StandardDirs.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderState.h"
#include "sync/KnownHosts.h"
#include "sync/SyncFolder.h"
#include "transfer/osfile.h"

namespace {

const char kNoFolder[] = "can't find folder by folderid";

SyncManager& Manager() { return *SyncManager::Instance(); }

bool HasText(const char* text) { return text && *text; }

// The paths of folders "removefolder" removed: "deletepath" deletes nothing
// else, so a page cannot have any other tree deleted.
std::vector<qstring>& RemovedFolderPaths() {
  static std::vector<qstring>* paths = new std::vector<qstring>();
  return *paths;
}

bool WasRemovedFolder(const qstring& path) {
  for (const qstring& removed : RemovedFolderPaths())
    if (removed == path) return true;
  return false;
}

// Only a missing "path" fails the call; every later failure still answers 200, with the error
// fields and the echoed inputs under "value". On success the reply carries the new folder id and
// the key fields.
uint16_t AddSyncFolder(ActionCall& call) {
  const char* path = call.Param("path");
  if (!path) return call.Fail("'path' parameter is required");
  const char* secret = call.Param("secret");
  const char* encrypted = call.Param("encrypted");
  // "value" echoes the path and secret before anything is checked, so a failed reply still shows
  // what was asked for.
  BencEntity* value = call.reply.set_dict("value");
  value->set_string_utf8("path", path);
  if (secret) value->set_string_utf8("secret", secret);

  AddFolderRequest request;
  // The directory policy decides where a folder may be made, and its
  // resolved form is the path used.
  qstring resolved;
  int32_t error = 0;
  // A refusal and an empty resolved path both count as restricted. With a nonzero error, AddFolder
  // is skipped entirely.
  if (!Manager().CheckFolderPathPolicy(path, 0, &resolved) || resolved.empty()) {
    log_info(0, "Folder path '%s' refused by the directory policy", path);
    error = kFolderErrorRestricted;
  }
  SyncFolder* folder = nullptr;
  if (error == 0) {
    request.path = resolved;
    // A secret beginning with "http" (an https link, say) goes to request.link; any other text is
    // taken as a key.
    if (secret) (strncmp(secret, "http", 4) == 0 ? request.link : request.key) = secret;
    // Only a true "force" touches flags; otherwise flags keep the request's default.
    if (ParseBoolParam(call.Param("force"))) request.flags = 1;
    request.selective = ParseBoolParam(call.Param("selectivesync"));
    request.v3 = ParseBoolParam(encrypted);
    folder = Manager().AddFolder(request, &error);
  }
  // Success needs both a folder and a zero error; either alone falls through to the error reply.
  if (folder && error == 0) {
    value->set_string_utf8("folderid", string_fmt("%Lu", folder->GetId()).c_str());
    AddKeyFields(*value, folder->GetKey().get());
    return 200;
  }
  // A missing folder with no reported error is given code 3, so the reply never looks successful
  // without a folder id.
  if (error == 0) error = 3;
  SetErrorFields(*value, error);
  // On the policy-refused path request.v3 was never set from "encrypted", so "canencrypt" reports
  // the request's default there.
  if (encrypted) value->set_bool("canencrypt", request.v3);
  return 200;
}

// A nonzero code from SuggestFolderPath puts the error fields at the top level of the reply, not
// under "value". On success the reply gives the suggested path and the free space on the disk
// holding it.
uint16_t GetSuggestedPath(ActionCall& call) {
  const char* name = call.Param("foldername");
  if (!name) return call.Fail("'foldername' parameter is required");
  qstring path;
  int32_t code = SuggestFolderPath(Manager(), name, &path);
  if (code) {
    SetErrorFields(call.reply, code);
    return 200;
  }
  call.reply.set_string_utf8("path", path.c_str());
  call.reply.set_int64("available_space", get_free_disk_space_for_path(path.c_str()));
  return 200;
}

uint16_t CreateTempFolder(ActionCall& call) {
  const char* name = call.Param("name");
  if (!name) return call.Fail("'name' parameter is required");
  // One component inside the temporary folder, never a way out of it.
  if (!IsSingleFolderName(name)) return call.Fail("'name' parameter is invalid");
  qstring path = GetTempDirectory().c_str();
  // Keeps exactly one separator: "/tmp" and "/tmp/" with name "x" both give "/tmp/x"; an empty
  // temp directory gives "/x".
  if (path.empty() || path.back() != '/') path += "/";
  path += name;
  // A failed creation is only logged; the path is still returned as the value.
  if (!is_directory(path.c_str()) && !create_directory(path.c_str()))
    log_error("Can't create temporary folder %s: %s", path.c_str(), strerror(errno));
  call.reply.set_string_utf8("value", path.c_str());
  return 200;
}

// An active folder is tried first, then a disconnected folder's info; only when neither matches
// does the call fail.
uint16_t RemoveFolder(ActionCall& call) {
  bool all = ParseBoolParam(call.Param("fromalldevices"));
  if (SyncFolder* folder = FindFolderParam(call)) {
    // The path is copied out before the removal, so the recorded entry does not depend on the
    // folder object afterwards.
    const qstring path = folder->GetPath();
    log_info(0, "Folder being removed from %s and the files at '%s' are being preserved.",
             all ? "all devices" : "this device", path.c_str());
    // The path is recorded only when the manager reports the removal succeeded; only then may
    // "deletepath" delete that tree.
    if (Manager().RemoveFolder(folder, all, false)) RemovedFolderPaths().push_back(path);
    return 200;
  }
  if (MdFolderInfo* info = FindFolderInfoParam(call)) {
    log_info(0, "Disconnected folder '%s' removed from folder list and all other devices.", info->name.c_str());
    // A disconnected folder is removed through the master folder by id, from all devices, whatever
    // "fromalldevices" says.
    Manager().GetMasterFolderController().GetMasterFolder()->RemoveFolderFromAllDevices(info->id);
    return 200;
  }
  return call.Fail("'folder' parameter is required and must be valid");
}

// A path not recorded by "removefolder" is silently left alone, and the reply is false with no
// error.
uint16_t DeletePath(ActionCall& call) {
  const char* path = call.Param("path");
  if (!path) return call.Fail("'path' parameter is required");
  log_info(0, "Deleting folder by path '%s'", path);
  bool deleted = false;
  if (WasRemovedFolder(path)) {
    // A failed delete keeps the entry, so the same path can be tried again.
    if (int32_t code = DeleteFolderTree(path)) {
      SetErrorFields(call.reply, code);
    } else {
      deleted = true;
      // std::erase drops every equal entry, so a path recorded twice is used up by one successful
      // delete.
      std::erase(RemovedFolderPaths(), qstring(path));
    }
  }
  call.reply.set_bool("value", deleted);
  return 200;
}

// A given secret is used as is; otherwise a new one is generated, V3 for type 1 and V2 for type 0
// or no type. Either way the text must parse as valid before its key fields are returned.
uint16_t Secret(ActionCall& call) {
  const char* given = call.Param("secret");
  qstring text;
  if (given) {
    // An empty "secret" is an error, not a request to generate one.
    if (!*given) return call.Fail("Invalid 'secret' parameter");
    text = given;
  } else {
    const char* type = call.Param("type");
    uint64_t kind = 0;
    // "2", "-1" or "abc" fail here; a missing "type" leaves kind at 0.
    if (type && (parse_uint64(type, &kind) != kParseOk || kind > 1))
      return call.Fail("'type' parameter must be 0 or 1");
    text = kind == 1 ? SyncSecret::GenerateV3() : SyncSecret::GenerateV2();
    if (text.empty()) return call.Fail("Unable to generate a secret key");
  }
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(text.c_str());
  if (!secret || !secret->IsValid()) return call.Fail("'Invalid secret key");
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(text.c_str());
  AddKeyFields(*call.reply.set_dict("value"), key.get());
  return 200;
}

uint16_t FolderPref(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  BencEntity* v = call.reply.set_dict("value");
  v->set_bool("relay", folder_facts::UsesRelay(*folder));
  v->set_bool("usetracker", folder->GetDiscoverySettings().use_tracker);
  v->set_bool("searchlan", folder_facts::SearchesLan(*folder));
  v->set_bool("deletetotrash", folder_facts::DeletesToTrash(*folder));
  v->set_bool("usehosts", folder->GetKnownHosts().IsEnabled());
  v->set_bool("selectivesync", folder->IsSelectiveSync());
  const FolderKey* key = folder->GetKey().get();
  // A folder with no key reads as not writable.
  bool writable = key && key->CanWrite();
  v->set_bool("iswritable", writable);
  v->set_bool("paused", folder->IsPaused());
  v->set_bool("stopped", folder->IsStopped());
  // Only an unmanaged key yields a secret, so managed folders get no secret type or secret texts.
  std::shared_ptr<SyncSecret> secret = key && key->GetKind() == FolderKey::kUnmanaged ? key->GetSecret() : nullptr;
  if (secret) {
    v->set_int("secrettype", static_cast<int32_t>(secret->GetType()));
    v->set_bool("canencrypt", secret->CanEncrypt());
    // The read-only secret is offered only when the folder is writable, and the encrypted secret
    // only when the secret can encrypt.
    if (writable) v->set_string_utf8("readonlysecret", secret->GetReadOnlyText().c_str());
    if (secret->CanEncrypt()) v->set_string_utf8("encryptedsecret", secret->GetEncryptedText().c_str());
  }
  // "override" appears only for a folder that is not writable and has a files controller.
  if (!writable && folder->GetFilesController()) v->set_bool("override", folder->GetFilesController()->GetOverwrite());
  return 200;
}

// Empties a selective folder's downloaded files when asked, after a
// successful mode change.
void ClearWhenAsked(ActionCall& call, SyncFolder& folder, int32_t code) {
  const auto& controller = folder.GetFilesController();
  // All four must hold: the mode change returned 0, "clearfoldercontents" is true, the folder is
  // now selective, and a controller exists. The clean is queued, not done here.
  if (code != 0 || !ParseBoolParam(call.Param("clearfoldercontents")) || !folder.IsSelectiveSync() || !controller)
    return;
  log_info(0, "Clearing folder contents for selective sync'd folder '%s'.", folder.GetName().c_str());
  controller->QueueCleanDownloadedFiles();
}

// Each setting changes only if its parameter is present. Only the selective sync change yields a
// code, and that code gates clearing and is the one reported. The configuration is saved even when
// nothing changed.
uint16_t SetFolderPref(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  // A parameter that is absent leaves its setting untouched; one that is present is read through
  // ParseBoolParam.
  auto flag = [&](const char* name, auto apply) {
    if (const char* text = call.Param(name)) apply(ParseBoolParam(text));
  };
  DiscoverySettings& discovery = folder->GetDiscoverySettings();
  flag("relay", [&](bool on) { discovery.use_relay = on; });
  flag("usetracker", [&](bool on) { discovery.use_tracker = on; });
  flag("searchlan", [&](bool on) { discovery.use_lan_broadcast = on; });
  flag("usehosts", [&](bool on) { folder->GetKnownHosts().SetEnabled(on); });
  flag("deletetotrash", [&](bool on) { folder->SetDeleteToTrash(on); });
  flag("override", [&](bool on) {
    if (folder->GetFilesController()) folder->GetFilesController()->ChangeOverwriteMode(on);
  });
  int32_t code = 0;
  flag("selectivesync", [&](bool on) { code = folder->SetSelectiveSync(on, 1); });
  // Stop and pause are applied after the selective sync change, in that order.
  flag("stopped", [&](bool on) { on ? folder->Stop() : folder->Start(); });
  flag("paused", [&](bool on) { on ? folder->Pause(false) : folder->Unpause(false); });
  ClearWhenAsked(call, *folder, code);
  Manager().ForceConfigSave();
  SetErrorFields(*call.reply.set_dict("value"), code);
  return 200;
}

// This is the selective sync part of "setfolderpref" alone. Without the parameter the code stays
// 0, and the configuration is still saved.
uint16_t SetSelectiveSync(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  int32_t code = 0;
  if (const char* text = call.Param("selectivesync")) {
    bool on = ParseBoolParam(text);
    // The purge or preserve note is logged only when switching to selective mode.
    const char* suffix = !on ? ""
                         : ParseBoolParam(call.Param("clearfoldercontents"))
                             ? " and downlaod files will be purged"
                             : " and downloaded files will be preserved";
    log_info(0, "Folder sync level being set to %s sync mode for folder '%s'%s.", on ? "selective" : "full",
             folder->GetName().c_str(), suffix);
    code = folder->SetSelectiveSync(on, 1);
  }
  ClearWhenAsked(call, *folder, code);
  Manager().ForceConfigSave();
  SetErrorFields(*call.reply.set_dict("value"), code);
  return 200;
}

uint16_t KnownHostsList(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  BencEntity* list = call.reply.set_list("value");
  int32_t index = 0;
  for (const qstring& host : folder->GetKnownHosts().GetHostStrings()) {
    BencEntity* item = list->list_append_dict();
    item->set_string_utf8("peer", host.c_str());
    // Indexes count from 0 in GetHostStrings order, which is what "removeknownhosts" expects back.
    item->set_int("index", index++);
  }
  return 200;
}

uint16_t RemoveKnownHosts(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  const char* index_text = call.Param("index");
  if (!folder || !HasText(index_text)) return call.Fail("'folderid' and 'index' parameters are required");
  int64_t index = 0;
  // Negative values and ones past INT32_MAX (such as "4294967296") are refused before the
  // narrowing cast.
  if (parse_int64(index_text, &index) != kParseOk || index < 0 || index > INT32_MAX)
    return call.Fail("'index' contains invalid value");
  // An index past the end of the host list fails here, and nothing is saved.
  if (!folder->GetKnownHosts().RemoveHost(static_cast<int32_t>(index)))
    return call.Fail("Can't find known host at specified index");
  Manager().ForceConfigSave();
  return 200;
}

uint16_t AddKnownHost(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  const char* addr = call.Param("addr");
  const char* port_text = call.Param("port");
  if (!folder || !HasText(addr) || !HasText(port_text))
    return call.Fail("'folderid', 'addr', 'port' parameters are required");
  int64_t port = 0;
  // Port 0 and anything above 65535 are refused, so the later cast to int32_t is exact.
  if (parse_int64(port_text, &port) != kParseOk || port < 1 || port > 65535)
    return call.Fail("'port' value must specify a valid socket port number");
  // One pair of brackets (an IPv6 address) comes off; a host that would not
  // read back from its "host:port" text is refused.
  qstring host;
  if (!TakeKnownHost(addr, &host)) return call.Fail("'addr' value must specify a host name or address");
  folder->GetKnownHosts().AddHost(host.c_str(), static_cast<int32_t>(port));
  Manager().ForceConfigSave();
  return 200;
}

// The reply's value is the raw code, where 0 means moved. A policy refusal yields the restricted
// code without calling SetPath.
uint16_t UpdatePath(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  const char* newpath = call.Param("newpath");
  if (!HasText(newpath)) return call.Fail("'newpath' parameter is required");
  // The directory policy decides where a folder may move; the resolved form
  // is the path used.
  qstring resolved;
  int32_t code = kFolderErrorRestricted;
  // The new path is trimmed first: " /a/b " is checked and resolved as "/a/b".
  if (Manager().CheckFolderPathPolicy(string_trim(qstring(newpath)).c_str(), 0, &resolved) && !resolved.empty())
    code = folder->SetPath(resolved, ParseBoolParam(call.Param("force")));
  // The configuration is saved only after a successful move.
  if (code == 0) Manager().ForceConfigSave();
  call.reply.set_int("value", code);
  return 200;
}

// Maps each action name the page sends to its handler.
const ActionRow kRows[] = {
    {"addsyncfolder", AddSyncFolder},
    {"getsuggestedpath", GetSuggestedPath},
    {"createtempfolder", CreateTempFolder},
    {"getsyncfolders", GetSyncFolders},
    {"removefolder", RemoveFolder},
    {"secret", Secret},
    {"folderpref", FolderPref},
    {"setfolderpref", SetFolderPref},
    {"setselectivesync", SetSelectiveSync},
    {"knownhosts", KnownHostsList},
    {"removeknownhosts", RemoveKnownHosts},
    {"addknownhost", AddKnownHost},
    {"updatepath", UpdatePath},
    {"queue", FolderQueue},
    {"getarchivefilepath", GetArchiveFilePath},
    {"deletepath", DeletePath},
    {"getlockedfiles", GetLockedFiles},
    {"getfileslist", GetFilesList},
    {"setfilemode", SetFileMode},
};

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const ActionRow> FolderActions() { return kRows; }
