// A folder's known hosts and peers: list, add and remove known hosts, list
// the peers, one peer, and the files queued between this device and a peer.
#include <memory>
#include <string>

#include "DesktopUI/SyncUIListenerController.h"
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "api/FolderRecords.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/bencoding.h"
#include "runtime/StateSaveRequest.h"
#include "sync/KnownHosts.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// Whether the peer lacks pieces this device has of the entry, and whether
// it has pieces this device lacks.
struct Queued {
  bool up = false;
  bool down = false;
};

// An entry not wanted for download counts as neither way. Otherwise both counts come from the
// controller's availability table at the peer's index, so one entry can be queued up and down at
// once.
Queued QueuedWith(SyncFilesController& controller, const SyncPeer& peer, const SyncFileEntry& entry) {
  Queued q;
  if (!entry.IsWantedForDownload()) return q;
  const EntryPieces pieces = EntryPieces::Of(entry);
  const FilesAvailability& table = controller.GetAvailability();
  q.up = table.CountPiecesToUpload(peer.GetAvailabilityIndex(), pieces) != 0;
  q.down = table.CountPiecesToDownload(peer.GetAvailabilityIndex(), pieces) != 0;
  return q;
}

// "Folder not found." (404) for a folder that is not running.
SyncFolder* RunningFolder(ApiCall& call, const char* message) {
  // Only a 404 from call.Folder is rewritten: its error and message are erased and replaced with
  // code 9 and the given text. Any other status keeps call.Folder's own report.
  SyncFolder* folder = call.Folder();
  if (!folder && call.status() == 404) {
    call.reply.erase("error");
    call.reply.erase("message");
    call.Error(9, message, 404);
  }
  return folder;
}

// The folder's peer "#pid" names (40 hexadecimal digits or Base32); null
// with "Could not find peer by ID." reported and *status its HTTP status.
std::shared_ptr<SyncPeer> NamedPeer(ApiCall& call, SyncFolder& folder, int* status) {
  qstring text;
  call.ReadString("#pid", &text, true);
  *status = call.status();
  if (*status) return nullptr;
  PeerID id;
  id.FromString(text.c_str());
  // A zero id is never looked up. It and an id the folder does not know both give 404.
  std::shared_ptr<SyncPeer> peer = id.IsZero() ? nullptr : folder.FindPeer(id);
  if (!peer) *status = call.Error(9, "Could not find peer by ID.", 404);
  return peer;
}

}  // namespace

int apiv2::getFolderKnownhosts(ApiCall& call) {
  if (int status = call.CheckParams({"#fid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found.");
  if (!folder) return call.status();
  BencEntity* list = call.Data().set_list("hosts");
  const KnownHosts& hosts = folder->GetKnownHosts();
  const int32_t count = hosts.Count();
  // Each host's "id" is its index at this moment, the number deleteFolderKnownhost reads as
  // "#hid".
  for (int32_t i = 0; i < count; i++) {
    KnownHosts::Host host = hosts.GetHost(i);
    BencEntity* record = list->list_append_dict();
    record->set_int("id", i);
    record->set_string("host", host.host);
    record->set_int("port", host.port);
  }
  return call.Success();
}

int apiv2::postFolderKnownhosts(ApiCall& call) {
  if (int status = call.CheckParams({"host", "port", "#fid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found.");
  if (!folder) return call.status();
  qstring host;
  int64_t port = 0;
  // A host that would not read back from its "host:port" text is refused;
  // one pair of brackets (an IPv6 address) comes off.
  qstring given;
  if (call.ReadString("host", &given, true) == 0 && !TakeKnownHost(given, &host)) call.InvalidValue("host");
  // A port outside 1 to 65535 could never be reached.
  if (call.ReadInt64("port", &port, true) == 0 && (port < 1 || port > 65535)) call.InvalidValue("port");
  if (call.status()) return call.status();
  KnownHosts& hosts = folder->GetKnownHosts();
  // A host and port pair already present is refused with code 10 and 400 before anything is added.
  if (hosts.Contains(host.c_str(), static_cast<int32_t>(port))) {
    std::string message = "'known host' with 'host " + host + " port " + std::to_string(port) + "' already exists";
    return call.Error(10, message.c_str(), 400);
  }
  hosts.AddHost(host.c_str(), static_cast<int32_t>(port));
  // The list is saved state, so each add, clear or removal requests a save.
  RequestStateSave();
  BencEntity& data = call.Data();
  // The id is looked up after the add rather than taken as the last index.
  data.set_int("id", hosts.IndexOf(host.c_str(), static_cast<int32_t>(port)));
  data.set_string("host", host);
  data.set_int("port", static_cast<int32_t>(port));
  return call.Success(201);
}

int apiv2::deleteFolderKnownhosts(ApiCall& call) {
  if (int status = call.CheckParams({"#fid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found");
  if (!folder) return call.status();
  // Removes every host; the 204 answer carries no data.
  folder->GetKnownHosts().Clear();
  RequestStateSave();
  return call.Success(204);
}

int apiv2::deleteFolderKnownhost(ApiCall& call) {
  if (int status = call.CheckParams({"#fid", "#hid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found");
  if (!folder) return call.status();
  const qstring text = call.params.get_string("#hid");
  int64_t index = 0;
  // Any failure to read "#hid" becomes a 404 "Folder host not found". The parameter error and
  // message written by the read are erased first, so only this error stays in the reply.
  if (call.ReadInt64("#hid", &index, true) != 0 || call.status()) {
    call.reply.erase("error");
    call.reply.erase("message");
    return call.Error(9, "Folder host not found", 404);
  }
  // Indexes outside 0 to INT32_MAX are refused before the cast to int32_t. For example, 4294967296
  // would otherwise become 0 and remove the first host.
  if (index < 0 || index > INT32_MAX || !folder->GetKnownHosts().RemoveHost(static_cast<int32_t>(index)))
    return call.Error(9, "Unable to delete known host:  Not found", 404);
  RequestStateSave();
  return call.Success(204);
}

int apiv2::getFolderPeers(ApiCall& call) {
  if (int status = call.CheckParams({"#fid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found.");
  if (!folder) return call.status();
  const FolderProgress progress = SyncUIListenerController::GetInstance()->GetFolderProgress(folder);
  BencEntity* list = call.Data().set_list("peers");
  for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
    // Peers with no current address and a last port of 0 are left out of the list.
    if (!peer->HasAddress() && peer->GetLastAddress().port == 0) continue;
    // Every record takes its figures from the one progress snapshot taken before the loop.
    BencEntity record = api_records::PeerToJson(*peer, folder, progress.FindPeer(peer->GetId()));
    list->list_append(record);
  }
  return call.Success();
}

int apiv2::getFolderPeer(ApiCall& call) {
  if (int status = call.CheckParams({"#fid", "#pid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found.");
  if (!folder) return call.status();
  int status = 0;
  std::shared_ptr<SyncPeer> peer = NamedPeer(call, *folder, &status);
  if (!peer) return status;
  // A single peer's figures come straight from GetPeerProgress rather than from a folder-wide
  // snapshot.
  const PeerProgress figures = SyncUIListenerController::GetInstance()->GetPeerProgress(folder, peer->GetId());
  call.Data() = api_records::PeerToJson(*peer, folder, &figures);
  return call.Success();
}

int apiv2::getFolderPeerQueue(ApiCall& call) {
  if (int status = call.CheckParams({"max", "#fid", "#pid"})) return status;
  SyncFolder* folder = RunningFolder(call, "Folder not found.");
  if (!folder) return call.status();
  int status = 0;
  std::shared_ptr<SyncPeer> peer = NamedPeer(call, *folder, &status);
  if (!peer) return status;
  int64_t max = 0;
  // A max of 0 or no max lists every queued entry, and a negative max lists none. A positive max
  // caps the list, while totalfiles still counts all queued entries: max 2 with 5 queued gives 2
  // files and totalfiles 5.
  call.ReadInt64("max", &max);
  if (call.status()) return call.status();
  SyncFilesController* controller = folder->GetFilesController().get();
  if (!controller || !controller->GetTree()) return call.Error(9, "Could not find peer by ID.", 400);
  BencEntity& data = call.Data();
  BencEntity* files = data.set_list("files");
  int64_t total = 0;
  const SyncFileEntryTree& tree = *controller->GetTree();
  // Walks the whole tree; nodes without an entry are skipped.
  for (auto it = tree.Begin(); it != tree.End(); it.Next()) {
    const SyncFileEntry* entry = it.Get()->entry;
    if (!entry) continue;
    const Queued q = QueuedWith(*controller, *peer, *entry);
    if (!q.up && !q.down) continue;
    total++;
    if (max < 0 || (max != 0 && total > max)) continue;
    BencEntity* item = files->list_append_dict();
    item->set_string("file", entry->GetLogicalPath());
    item->set_int64("size", static_cast<int64_t>(entry->GetSize()));
    // An entry gets here only with at least one direction set, so "up" is left when down is false.
    item->set_string_utf8("action", q.up && q.down ? "both" : q.down ? "down" : "up");
  }
  data.set_int64("totalfiles", total);
  return call.Success();
}
