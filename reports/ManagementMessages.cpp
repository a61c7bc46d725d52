// The management client's outgoing messages (see ManagementMessages.h).
#include "reports/ManagementMessages.h"

#include <cstdlib>
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace management {

namespace {

// The protocol version whose pieces hash peers compare in the state
// notification; the console is given the same.
constexpr uint32_t kPiecesHashVersion = 0x02030007;

BencEntity up_down(int64_t up, int64_t down) {
  BencEntity d;
  d.init_dict();
  d.set_int64("up", up);
  d.set_int64("down", down);
  return d;
}

void add_figures(BencEntity& out, const SyncFolder::Statistics& s) {
  out.insert("eta", up_down(s.upload_eta, s.download_eta));
  out.insert("diff", up_down(int64_t(s.bytes_to_upload), int64_t(s.bytes_to_download)));
  out.insert("speed", up_down(int64_t(s.upload_speed), int64_t(s.download_speed)));
}

// Only the two speeds count: a folder with bytes left or an ETA, but with both speeds at 0, is
// idle.
bool moves_data(const SyncFolder& folder) {
  const SyncFolder::Statistics& s = folder.GetStatistics();
  return s.upload_speed != 0 || s.download_speed != 0;
}

// Keys whose values never reach a log line.
bool is_secret_key(const char* key, size_t length) {
  static const char* const kSecret[] = {"bootstrap_token", "client_token", "token"};
  for (const char* k : kSecret)
    if (strlen(k) == length && memcmp(k, key, length) == 0) return true;
  return false;
}

// A value under a secret key is replaced whatever its type, even a whole dictionary. Other
// dictionary and list values are visited down to depth 64, and nothing deeper changes.
void redact(BencEntity& value, int depth) {
  if (depth > 64) return;
  if (value.is_list()) {
    for (int64_t i = 0; i < value.list_size(); i++) redact(*value.list_at(i), depth + 1);
    return;
  }
  BencDict* items = value.dict_items();
  if (!items) return;
  for (auto& [key, child] : *items) {
    if (is_secret_key(key.bytes(), key.length()))
      child.set_string("***", 3);
    else
      redact(child, depth + 1);
  }
}

}  // namespace

BencEntity ShareEntry(SyncFolder& folder) {
  BencEntity entry;
  entry.init_dict();
  const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
  const std::shared_ptr<FolderKey>& key = folder.GetKey();
  // Without a controller or key the empty dictionary returns at once, with no "share". The hashes,
  // 20 bytes each, are added only when the tree exists.
  if (!controller || !key) return entry;
  entry.set_bytes("share", key->GetShareId());
  SyncFileEntryTree* tree = controller->GetTree();
  if (tree) {
    entry.set_string("tree_hash", tree->GetTreeHash(), 20);
    entry.set_string("pieces_hash", tree->GetHavePiecesHash(kPiecesHashVersion), 20);
  }
  entry.set_string("type", key->CanWrite() ? "rw" : "ro");
  int64_t count = 0, size = 0, synced = 0, synced_size = 0;
  folder.GetFilesStat(&count, &size);
  folder.RuzOzuredFilesStat(&synced, &synced_size);
  entry.set_int64("files_count", count);
  entry.set_int64("size", size);
  entry.set_int64("synced_files_count", synced);
  int32_t error = folder.GetError();
  entry.set_int("error", error);
  qstring text;
  // The description is looked up for every code, 0 included.
  get_error_message(text, error);
  entry.set_string_utf8("error_description", text.c_str());
  return entry;
}

BencEntity ShareError(const FolderKey& key, int32_t code) {
  BencEntity entry;
  entry.init_dict();
  entry.set_bytes("share", key.GetShareId());
  entry.set_int("error", code);
  qstring text;
  get_error_message(text, code);
  entry.set_string_utf8("error_description", text.c_str());
  return entry;
}

BencEntity SettingError(const qstring& name, int32_t code, const qstring& reason) {
  BencEntity entry;
  entry.init_dict();
  // The setting's name goes under "share", which gives it the same three keys as a share error.
  entry.set_string_utf8("share", name.c_str());
  entry.set_int("error", code);
  entry.set_string_utf8("error_description", reason.c_str());
  return entry;
}

BencEntity SharesAnnounce(int64_t policy_id, BencEntity& shares, const BencEntity* errors) {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "shares_announce");
  m.set_int64("policy_id", policy_id);
  m.insert("shares", shares);
  // "errors" is always present: a copy of the given list, or an empty list when none or a non-list
  // is given.
  if (errors && errors->is_list())
    m.insert("errors", BencEntity(*errors));
  else
    m.set_list("errors");
  return m;
}

BencEntity SyncStatus() {
  BencEntity m;
  bool any = false;
  // The first pass only decides whether to send; an idle registry returns the none-valued entity.
  for (SyncFolder* folder : FolderRegistry::Instance())
    if (moves_data(*folder)) any = true;
  if (!any) return m;
  m.init_dict();
  m.set_string("m", "sync_status");
  BencEntity* shares = m.set_list("shares");
  SyncFolder::Statistics total;
  for (SyncFolder* folder : FolderRegistry::Instance()) {
    // Totals add every folder, service and idle ones included, while the list skips them. Example:
    // a lone service folder uploading at 100 gives an empty "shares" list and a total up speed of
    // 100.
    total += folder->GetStatistics();
    if (folder->IsServiceFolder() || !moves_data(*folder)) continue;
    BencEntity* entry = shares->list_append_dict();
    entry->set_bytes("share", folder->GetShareId());
    add_figures(*entry, folder->GetStatistics());
  }
  BencEntity* totals = m.set_dict("total");
  add_figures(*totals, total);
  return m;
}

bool Frame(const BencEntity& message, int64_t ts, Vector<uint8_t>* out) {
  BencEntity copy(message);
  // Works on a copy, so the caller's message gets no "ts"; a non-dictionary is refused.
  if (!copy.is_dict()) return false;
  copy.set_int64("ts", ts);
  size_t length = 0;
  char* body = copy.serialize(&length);
  // The length prefix has 32 bits, so longer bodies are refused. Example: a 300-byte body gives
  // the head 00 00 01 2C.
  if (!body || length > 0xFFFFFFFFu) {
    free(body);
    return false;
  }
  uint8_t head[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  // The output is cleared only after serialization succeeds, so on false it keeps what it held.
  out->clear();
  out->append(head, 4);
  out->append(reinterpret_cast<const uint8_t*>(body), int64_t(length));
  free(body);
  return true;
}

qstring LogText(const BencEntity& message) {
  BencEntity copy(message);
  redact(copy, 0);
  return copy.to_json_string();
}

}  // namespace management
