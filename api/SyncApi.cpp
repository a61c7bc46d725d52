// The version-1 method table, its dispatch and the lookups its methods
// share (see SyncApi.h).
#include "api/SyncApi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "api/ApiV1Handlers.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "foundation/sysutil.h"
#include "http/ApiV1Methods.h"
#include "runtime/CoreLock.h"
#include "sync/KnownHosts.h"
#include "sync/SyncFolder.h"

namespace {

// One table row: the handler, and whether it exists only while the debug methods are on.
struct Entry {
  apiv1::Method method;
  bool debug_only;
};

using Table = std::map<std::string, Entry, std::less<>>;

// Built once, on the first call, as a function-local static and never changed after that; the
// transparent comparator std::less<> lets FindEntry look names up by string_view without building
// a std::string.
const Table& MethodTable() {
  using namespace apiv1;
  static const Table table = {
      {"get_folders", {get_folders, false}},
      {"add_folder", {add_folder, false}},
      {"remove_folder", {remove_folder, false}},
      {"get_folder_hosts", {get_folder_hosts, false}},
      {"set_folder_hosts", {set_folder_hosts, false}},
      {"get_folder_prefs", {get_folder_prefs, false}},
      {"set_folder_prefs", {set_folder_prefs, false}},
      {"set_folder_path", {set_folder_path, false}},
      {"get_secrets", {get_secrets, false}},
      {"get_folder_peers", {get_folder_peers, false}},
      {"generate_link", {generate_link, false}},
      {"clean_folder", {clean_folder, false}},
      {"get_folder_users", {get_folder_users, false}},
      {"set_user_prefs", {set_user_prefs, false}},
      {"get_files", {get_files, false}},
      {"set_file_prefs", {set_file_prefs, false}},
      {"cancel_downloading", {cancel_downloading, false}},
      {"set_stub_ext_for_file", {set_stub_ext_for_file, false}},
      {"remove_path", {remove_path, false}},
      {"get_identity", {get_identity, false}},
      {"set_identity", {set_identity, false}},
      {"connect_my_devices", {connect_my_devices, false}},
      {"disconnect_my_devices", {disconnect_my_devices, false}},
      {"get_my_devices", {get_my_devices, false}},
      {"set_my_devices", {set_my_devices, false}},
      {"add_to_device", {add_to_device, false}},
      {"remove_from_device", {remove_from_device, false}},
      {"set_remote_device_name", {set_remote_device_name, false}},
      {"get_peerid", {get_peerid, false}},
      {"set_local_storage", {set_local_storage, false}},
      {"get_local_storage", {get_local_storage, false}},
      {"set_md_commands", {set_md_commands, false}},
      {"get_md_commands", {get_md_commands, false}},
      {"get_requests", {get_requests, false}},
      {"approve_request", {approve_request, false}},
      {"get_prefs", {get_prefs, false}},
      {"set_prefs", {set_prefs, false}},
      {"get_os", {get_os, false}},
      {"get_version", {get_version, false}},
      {"get_speed", {get_speed, false}},
      {"get_num_active_torrents", {get_num_active_torrents, false}},
      {"shutdown", {shutdown, false}},
      {"set_debug_options", {set_debug_options, false}},
      {"is_syncing", {is_syncing, false}},
      {"get_notifications", {get_notifications, false}},
      {"delete_notification", {delete_notification, false}},
      {"debug_create_marketing_notifications", {debug_create_marketing_notifications, true}},
      {"simulate_unhandled_exception", {simulate_unhandled_exception, true}},
  };
  return table;
}

// The debug switch. FindEntry reads it on every lookup, so a change applies from the next call.
std::atomic<bool> g_debug{false};

// The single lookup behind CallMethod, HasMethod and ChangesState. A null name, a name not in the
// table, or a debug-only name while the switch is off all give null, so all three treat these
// cases alike as unknown.
const Entry* FindEntry(const char* method) {
  if (!method) return nullptr;
  const Table& table = MethodTable();
  auto it = table.find(std::string_view(method));
  if (it == table.end()) return nullptr;
  if (it->second.debug_only && !g_debug.load()) return nullptr;
  return &it->second;
}

}  // namespace

ApiV1Methods SyncApi::Methods() { return ApiV1Methods{&SyncApi::CallMethod, &SyncApi::ChangesState}; }

void SyncApi::EnableDebugMethods(bool debug) { g_debug.store(debug); }

// Installs an empty pair of calls, which takes the table out of the request frame.
void SyncApi::Unregister() { set_api_v1_methods(ApiV1Methods{}); }

bool SyncApi::DebugMethods() { return g_debug.load(); }

int SyncApi::CallMethod(const char* method, BencEntity& params, qstring& reply) {
  const Entry* entry = FindEntry(method);
  // Result 1 leaves the reply untouched, for the caller to report.
  if (!entry) return 1;
  return entry->method(params, reply);
}

bool SyncApi::HasMethod(const char* method) { return FindEntry(method) != nullptr; }

bool SyncApi::ChangesState(const char* method) {
  if (!FindEntry(method)) return false;
  // Compares only the first four bytes, so "get_" on its own and every "get_..." name count as
  // read-only.
  if (strncmp(method, "get_", 4) == 0) return false;
  return strcmp(method, "is_syncing") != 0;
}

qstring SyncApi::ErrorText(int code, const char* method) { return api_v1_error_text(code, method); }

// Needs the core lock. An "id" that parses to a non-zero value decides alone: when there is no
// manager, or no folder has that id, the result is null and "secret" is never tried. An "id" of
// "0", or text that does not parse, falls through to "secret".
SyncFolder* SyncApi::FindFolder(const BencEntity& params) {
  ASSERT_CORE_LOCKED();
  SyncManager* manager = SyncManager::ExistingInstance();
  if (params.find("id")) {
    // Identifiers use all 64 bits: the signed form that the folder list
    // gives, and the unsigned form (the version-2 routes give that one).
    int64_t id = 0;
    uint64_t unsigned_id = 0;
    qstring text = apiv1::Text(params, "id");
    // The signed parse wins when it succeeds, and the cast keeps its bits: "-1" becomes
    // 18446744073709551615, the same value that number's unsigned text would give.
    if (parse_int64(text.c_str(), &id) == kParseOk) {
      unsigned_id = static_cast<uint64_t>(id);
    } else if (text.find('-') == qstring::npos) {
      parse_uint64(text.c_str(), &unsigned_id);
    }
    if (unsigned_id != 0) return manager ? manager->FindFolderById(unsigned_id) : nullptr;
  }
  if (!params.find("secret")) return nullptr;
  // The secret must make a valid key; the key's share id, not its text, picks the folder.
  UnmanagedFolderKey key(apiv1::Text(params, "secret").c_str());
  if (!key.IsValid() || !manager) return nullptr;
  return manager->FindFolderByShareId(key.GetShareId());
}

// Kinds 0 to 4. These spellings use underscores, and their order differs from the access types of
// AccessTypeName.
const char* SyncApi::AccessName(int kind) {
  switch (kind) {
    case 0: return "invalid";
    case 1: return "read_write";
    case 2: return "read_only";
    case 3: return "invite";
    case 4: return "encryption";
    default: return "unknown";
  }
}

// Appends without clearing `out`, and null text appends nothing. "a,,b," gives "a", "" and "b":
// the empty middle piece is kept, but the empty rest after the final comma is not.
void SplitString(const char* text, char separator, std::vector<qstring>& out) {
  if (!text) return;
  const char* start = text;
  for (const char* p = text; *p; ++p) {
    if (*p != separator) continue;
    out.emplace_back(start, static_cast<size_t>(p - start));
    start = p + 1;
  }
  if (*start) out.emplace_back(start);
}

int ParseHostList(const char* text, std::vector<std::pair<qstring, int32_t>>& out) {
  // Cleared first and filled only at the end, from `hosts`, so any error return leaves it empty;
  // an empty or null text gives 0 with no hosts.
  out.clear();
  std::vector<qstring> pieces;
  SplitString(text, ',', pieces);
  std::vector<std::pair<qstring, int32_t>> hosts;
  for (const qstring& piece : pieces) {
    // The first colon splits the host from the port, and at least one character must follow it.
    size_t colon = piece.find(':');
    if (colon == qstring::npos || colon + 1 >= piece.size()) return 2;
    // atoi reads only the leading digits, so "80x" gives port 80; a text without digits gives 0,
    // which the range check then rejects.
    int32_t port = atoi(piece.c_str() + colon + 1);
    // A port outside 1-65535 would become another one in the address.
    if (port < 1 || port > 65535) return 3;
    // A host that would not read back from its "host:port" text.
    qstring host;
    if (!TakeKnownHost(std::string_view(piece).substr(0, colon), &host)) return 2;
    hosts.emplace_back(std::move(host), port);
  }
  out = std::move(hosts);
  return 0;
}

namespace apiv1 {

bool Has(const BencEntity& params, const char* name) { return params.find(name) != nullptr; }

// An absent or non-string value gives empty text; the copy uses the byte length, so it is not cut
// short at a zero byte.
qstring Text(const BencEntity& params, const char* name) {
  const BencEntity* value = params.find(name);
  if (!value || !value->is_string()) return qstring();
  size_t length = 0;
  const char* bytes = value->get_bytes(&length);
  return bytes ? qstring(bytes, length) : qstring();
}

// Absent, empty or non-numeric text gives 0.
int32_t Flag(const BencEntity& params, const char* name) { return atoi(Text(params, name).c_str()); }

// Leaves *out unchanged when to_int32 reports a failure.
bool StrictInt32(const char* text, int32_t* out) {
  bool ok = false;
  int32_t value = to_int32(text, &ok);
  if (!ok) return false;
  *out = value;
  return true;
}

// Returns 2 when neither "id" nor "secret" is given, and 3 when they name no folder; *folder is
// written only when one of them is present.
int NamedFolder(const BencEntity& params, SyncFolder** folder) {
  if (!Has(params, "id") && !Has(params, "secret")) return 2;
  *folder = SyncApi::FindFolder(params);
  return *folder ? 0 : 3;
}

int Reply(const BencEntity& value, qstring& reply) {
  reply = value.to_json_string();
  return 0;
}

// Replies {"error": code} and returns 0, the same result as a successful call.
int ReplyError(int32_t code, qstring& reply) {
  BencEntity r;
  r.init_dict();
  r.set_int("error", code);
  return Reply(r, reply);
}

}  // namespace apiv1
