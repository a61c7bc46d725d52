// The folder dictionary of the core state file (see FolderRecord.h).
#include "sync/FolderRecord.h"

#include <cstring>

#include "foundation/SyncSerializer.h"
#include "foundation/qvlog.h"
#include "sync/FolderState.h"
#include "sync/SyncPeer.h"

namespace {

// The files controller's keys, in the order it writes them.
constexpr const char* kControllerKeys[] = {"fc_type", "delete_to_trash",       "overwrite",
                                           "db_name", "streams_supported",     "id_high",
                                           "id_low",  "mutex_file_initialized"};

// Every key the record reads by name; the rest is kept as read.
constexpr const char* kKnownKeys[] = {"folder_id",
                                      "folder_type",
                                      "path",
                                      "key",
                                      "acl",
                                      "paused",
                                      "stopped_by_user",
                                      "date_added",
                                      "last_modified",
                                      "selective_sync",
                                      "use_lan_broadcast",
                                      "use_relay",
                                      "use_tracker",
                                      "labels",
                                      "use_known_hosts",
                                      "known_hosts",
                                      "peers",
                                      "invites",
                                      "invite",
                                      "folderExData",
                                      "service_folder",
                                      "secret",
                                      "pub_key"};

// Compares by length and then by bytes, because a bencoded key need not end in a zero byte. A key
// found in either table is left out of other_keys, so "secret", "pub_key" and "stopped_by_user"
// are never kept there even though WriteKeys writes none of them back by name.
bool is_known_key(const char* key, size_t n) {
  auto same = [key, n](const char* name) { return strlen(name) == n && memcmp(name, key, n) == 0; };
  for (const char* name : kKnownKeys)
    if (same(name)) return true;
  for (const char* name : kControllerKeys)
    if (same(name)) return true;
  return false;
}

// Returns the value only when its type matches and treats a wrong type as absent. For BENC_INT the
// test is is_int() rather than an exact type compare, so every kind that is_int accepts counts.
const BencEntity* find_typed(const BencEntity& dict, const char* key, BencType type) {
  const BencEntity* v = dict.find(key);
  if (!v) return nullptr;
  if (type == BENC_INT) return v->is_int() ? v : nullptr;
  return v->type() == type ? v : nullptr;
}

// Gives 0 both for an absent key and for a wrong type, so a string "folder_id" reads as id 0.
int64_t read_int(const BencEntity& dict, const char* key) {
  const BencEntity* v = find_typed(dict, key, BENC_INT);
  return v ? v->as_int64() : 0;
}

// Frees `out` first, so an absent or wrong-typed value leaves it BENC_NONE even if it held
// something before. write_kept then skips it.
void keep_typed(const BencEntity& dict, const char* key, BencType type, BencEntity* out) {
  out->free();
  if (const BencEntity* v = find_typed(dict, key, type)) out->copy_from(*v);
}

// Writes nothing for BENC_NONE, so a key that was absent on read stays absent on save instead of
// coming back as an empty value.
void write_kept(SyncSerializer& out, const char* key, const BencEntity& value) {
  if (value.type() == BENC_NONE) return;
  out.WriteString(key);
  out.WriteEntity(value);
}

// The end of the bencoded value at `p`, or null when it does not end before
// `end` (or nests deeper than any state file does).
const char* skip_value(const char* p, const char* end, int depth) {
  // The depth limit bounds the recursion of nested lists and dictionaries.
  if (p >= end || depth > 64) return nullptr;
  char c = *p;
  if (c == 'i') {
    // Finds the first 'e' after the 'i' without checking the digits between them.
    const char* e = static_cast<const char*>(memchr(p, 'e', static_cast<size_t>(end - p)));
    return e ? e + 1 : nullptr;
  }
  if (c == 'l' || c == 'd') {
    // Keys and values of a dictionary are skipped alike, one value at a time, until the closing
    // 'e'.
    p++;
    while (p < end && *p != 'e') {
      p = skip_value(p, end, depth + 1);
      if (!p) return nullptr;
    }
    return p < end ? p + 1 : nullptr;
  }
  if (c >= '0' && c <= '9') {
    uint64_t n = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<uint64_t>(*p - '0');
      // Stops as soon as the length exceeds the bytes left, which also keeps `n` far from
      // overflowing. For "4:spam" ending at `end`, n is 4, four bytes follow the colon, and the
      // result is `end`.
      if (n > static_cast<uint64_t>(end - p)) return nullptr;
      p++;
    }
    if (p >= end || *p != ':') return nullptr;
    p++;
    if (n > static_cast<uint64_t>(end - p)) return nullptr;
    return p + n;
  }
  return nullptr;
}

}  // namespace

// Resets every field first, so peers and other_keys from an earlier Read never carry over. On
// false the record is left at its defaults.
bool FolderRecord::Read(const BencEntity& dict) {
  *this = FolderRecord();
  if (!dict.is_dict()) return false;
  folder_id = static_cast<uint64_t>(read_int(dict, "folder_id"));
  folder_type = static_cast<int32_t>(read_int(dict, "folder_type"));
  if (const BencEntity* p = find_typed(dict, "path", BENC_STRING)) path = p->get_string_decoded();

  // The older layout kept the key's text at the top level.
  const BencEntity* secret = find_typed(dict, "secret", BENC_STRING);
  size_t secret_length = 0;
  // Only a non-empty string "secret" selects the older layout; in that case a top-level "key" is
  // ignored. An empty or wrong-typed "secret" falls through to "key".
  if (secret && secret->get_bytes(&secret_length) && secret_length > 0) {
    key.init_dict();
    BencEntity copy(*secret);
    key.insert("secret", copy);
    // "pub_key" is copied whatever its type.
    if (const BencEntity* pub = dict.find("pub_key")) {
      BencEntity pub_copy(*pub);
      key.insert("pub_key", pub_copy);
    }
  } else {
    keep_typed(dict, "key", BENC_DICT, &key);
  }

  FolderState state;
  // FolderState::Load prefers "stopped_by_user" over "paused", and only a non-zero value sets the
  // pause.
  state.Load(dict);
  paused = state.IsPaused();
  date_added = read_int(dict, "date_added");
  last_modified = read_int(dict, "last_modified");
  selective_sync = read_int(dict, "selective_sync") != 0;
  discovery.Load(dict);
  known_hosts = KnownHosts::ReadSaved(dict);

  if (const BencEntity* list = find_typed(dict, "peers", BENC_LIST)) {
    for (int64_t i = 0; i < list->list_size(); i++) {
      const BencEntity* element = list->list_at(i);
      if (!element) continue;
      // Each peer gets its index in the saved list, so an element that is skipped or that
      // FromSaved rejects leaves a gap in the indices. Such an element is not written back either.
      if (auto peer = SyncPeer::FromSaved(*element, static_cast<int32_t>(i))) peers.push_back(std::move(peer));
    }
  }

  // Keeps each controller key present, of any type, in the table's order rather than the file's
  // order.
  for (const char* name : kControllerKeys) {
    if (const BencEntity* v = dict.find(name)) controller_keys.emplace_back(qstring(name), *v);
  }
  service_folder = read_int(dict, "service_folder") != 0;

  keep_typed(dict, "acl", BENC_DICT, &acl);
  keep_typed(dict, "invites", BENC_LIST, &invites);
  keep_typed(dict, "invite", BENC_DICT, &invite);
  keep_typed(dict, "folderExData", BENC_DICT, &folder_ex_data);
  // Everything Read does not know goes to other_keys in the dictionary's own order, so WriteKeys
  // can append it unchanged.
  if (const BencDict* items = dict.dict_items()) {
    for (const auto& [name, value] : *items) {
      if (is_known_key(name.bytes(), name.length())) continue;
      other_keys.emplace_back(std::string(name.bytes(), name.length()), value);
    }
  }
  return true;
}

void FolderRecord::Write(SyncSerializer& out) const {
  // Write only adds the "d" and "e"; WriteKeys lets a caller append the same keys inside a
  // dictionary it opened itself.
  out.WriteRaw("d");
  WriteKeys(out);
  out.WriteRaw("e");
}

void FolderRecord::WriteKeys(SyncSerializer& out) const {
  out.WriteString("folder_id");
  out.WriteInt64(static_cast<int64_t>(folder_id));
  out.WriteString("folder_type");
  out.WriteInt(folder_type);
  out.WriteString("path");
  out.WriteStringUtf8(path.c_str());
  out.WriteString("key");
  // A missing or non-dictionary key is written as an empty dictionary, so "key" is always present.
  if (key.is_dict())
    out.WriteEntity(key);
  else
    out.WriteRaw("de");
  write_kept(out, "acl", acl);
  // Only "paused" is written back; "stopped_by_user" was folded into it on read.
  out.WriteString("paused");
  out.WriteInt(paused ? 1 : 0);
  out.WriteString("date_added");
  out.WriteInt64(date_added);
  out.WriteString("last_modified");
  out.WriteInt64(last_modified);
  out.WriteString("selective_sync");
  out.WriteInt(selective_sync ? 1 : 0);
  discovery.Save(out);
  KnownHosts::WriteSaved(out, known_hosts);
  out.WriteString("peers");
  out.WriteRaw("l");
  for (const auto& peer : peers) peer->Save(out);
  out.WriteRaw("e");
  out.WriteString("invites");
  // "invites" is always written, as an empty list when none was read.
  if (invites.is_list())
    out.WriteEntity(invites);
  else
    out.WriteRaw("le");
  // invite_bytes is appended raw, so the owner's key order survives; the parsed `invite` is used
  // only when it is empty.
  if (!invite_bytes.empty()) {
    out.WriteString("invite");
    out.Append(invite_bytes.data(), invite_bytes.size());
  } else {
    write_kept(out, "invite", invite);
  }
  // A set controller_writer replaces controller_keys entirely, including any keys it chooses not
  // to write.
  if (controller_writer) {
    controller_writer(out);
  } else {
    for (const auto& [name, value] : controller_keys) write_kept(out, name.c_str(), value);
  }
  write_kept(out, "folderExData", folder_ex_data);
  // Keys of a later version, so that going back and forth loses nothing.
  for (const auto& [name, value] : other_keys) {
    // Writes the name from its raw bytes, since a key read from the file need not be valid text.
    out.WriteBytes(name.data(), name.size());
    out.WriteEntity(value);
  }
  out.WriteString("service_folder");
  out.WriteInt(service_folder ? 1 : 0);
}

// Walks the top-level dictionary without building it. Each key must be a string, and any malformed
// value makes the result empty. The first "folders" key whose value is a list ends the walk.
std::vector<std::string_view> StoredFolderDictionaries(const void* data, size_t length) {
  std::vector<std::string_view> out;
  const char* p = static_cast<const char*>(data);
  const char* end = p + length;
  if (length == 0 || *p != 'd') return out;
  p++;
  while (p < end && *p != 'e') {
    const char* key_end = skip_value(p, end, 0);
    // skip_value also accepts an integer, so the digit test makes sure this is a string key. That
    // also guarantees a colon inside the span.
    if (!key_end || *p < '0' || *p > '9') return {};
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(key_end - p)));
    std::string_view key(colon + 1, static_cast<size_t>(key_end - colon - 1));
    const char* value_end = skip_value(key_end, end, 0);
    if (!value_end) return {};
    // A "folders" key whose value is not a list is passed over like any other key.
    if (key == "folders" && *key_end == 'l') {
      const char* q = key_end + 1;
      // `value_end - 1` is the list's closing 'e'. Each element is bounded before it, so no
      // element can reach past the list.
      while (q < value_end - 1) {
        const char* element_end = skip_value(q, value_end - 1, 1);
        if (!element_end) return {};
        // The reader may be more lenient than this walk: a span it would not
        // read as one whole value is no span to write back.
        BencEntity element;
        // Both walks must agree on where each element ends.
        if (element.parse(q, element_end) != element_end) return {};
        out.emplace_back(q, static_cast<size_t>(element_end - q));
        q = element_end;
      }
      return out;
    }
    p = value_end;
  }
  // Reached with an empty vector, the same result as a failure.
  return out;
}

// The scratch serializer isolates a failed save, so no partial dictionary reaches `out`. With no
// earlier success and no Set, a failure appends nothing and returns false.
bool LastGoodFolderDictionary::Write(SyncSerializer& out, const std::function<bool(SyncSerializer&)>& save) {
  SyncSerializer scratch(4096);
  scratch.WriteRaw("d");
  bool saved = save(scratch);
  scratch.WriteRaw("e");
  // A serializer error discards the output even when `save` answered true.
  if (saved && !scratch.error()) {
    bytes_.assign(scratch.data(), static_cast<size_t>(scratch.length()));
  } else {
    log_error("A folder could not write its state; its last complete state is kept");
    if (bytes_.empty()) return false;
  }
  out.Append(bytes_.data(), bytes_.size());
  return true;
}
