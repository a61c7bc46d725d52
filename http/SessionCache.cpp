// Reading and writing "webcache.dat" (see SessionCache.h).
#include "http/SessionCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/WebUISession.h"
#include "runtime/settings.h"

namespace {

// The keys of the three texts, in the order of SessionRecord::texts; reading and saving both index
// this array by k, so the two orders must stay the same.
const char* const kTextKeys[3] = {"reported_ip", "custom", "user_agent"};

// The loader's read callback: the opaque pointer is the cache itself, and ReadDictionary's answer
// is handed back as the callback's answer for that copy.
bool read_callback(const void* data, size_t length, void* cache) {
  return static_cast<SessionCache*>(cache)->ReadDictionary(data, length);
}

// The check callback given to save_file_guarded: any bytes are accepted.
bool accept_any(const void*, size_t, void*) { return true; }

// Fresh means not created in the future and younger than kRecordLife: with now = 1300000, created
// = 100000 gives age 1200000 < 1209600, so fresh; created = 1300001 fails the first test.
bool fresh(int64_t created, int64_t now) { return created <= now && now - created < SessionCache::kRecordLife; }

// An absent or empty key leaves *out as it was, so a record merged from a later element with no
// address keeps the earlier one.
void read_address(BencEntity& element, const char* key, SockAddr* out) {
  size_t n = 0;
  const char* bytes = element.get_bytes(key, &n);
  if (bytes && n > 0) out->from_compact(reinterpret_cast<const uint8_t*>(bytes), n);
}

void write_address(BencEntity& element, const char* key, const SockAddr& address) {
  uint8_t bytes[SockAddr::kCompactMax];
  size_t n = address.to_compact(bytes, false);
  element.set_string(key, bytes, static_cast<int64_t>(n));
}

// A secret of another length than 20 bytes is damaged: it is not kept (a
// shorter one would otherwise be padded with zeros and written back so).
void copy_secret(BencEntity& element, const char* key, uint8_t* out, bool* present) {
  size_t n = 0;
  const char* bytes = element.get_bytes(key, &n);
  if (!bytes || n != 20) return;
  memcpy(out, bytes, n);
  *present = true;
}

}  // namespace

// A null path is kept as empty, which path() later turns into the storage folder's file.
SessionCache::SessionCache(const char* path) : path_(path ? path : "") {}

const qstring& SessionCache::path() {
  // Resolved on first use and then kept in path_, so later calls return the same text.
  if (path_.empty()) path_ = GetStorageFilePath("webcache.dat");
  return path_;
}

// Binary search for the first record whose name is not less than guid; it holds only while
// records_ stays ascending, which every insert keeps by inserting at the position returned here.
std::vector<std::unique_ptr<SessionRecord>>::iterator SessionCache::Position(const WebUIGuid& guid) {
  return std::lower_bound(records_.begin(), records_.end(), guid,
                          [](const std::unique_ptr<SessionRecord>& r, const WebUIGuid& g) { return r->guid < g; });
}

const SessionRecord* SessionCache::Find(const WebUIGuid& guid) {
  if (!loaded_) Load();
  auto it = Position(guid);
  // lower_bound may stop at a larger name, so only an equal name counts as found.
  return it != records_.end() && (*it)->guid == guid ? it->get() : nullptr;
}

void SessionCache::Remove(const WebUIGuid& guid) {
  auto it = Position(guid);
  if (it == records_.end() || !((*it)->guid == guid)) return;
  records_.erase(it);
  dirty_ = true;
}

void SessionCache::StoreSession(const WebUISession& s) {
  if (!loaded_) Load();
  auto it = Position(s.guid);
  SessionRecord* r;
  // An existing record is overwritten in place without setting dirty_; only a new record marks the
  // cache changed, so a plain update reaches the file only once kSaveInterval has passed.
  if (it != records_.end() && (*it)->guid == s.guid) {
    r = it->get();
  } else {
    r = records_.insert(it, std::make_unique<SessionRecord>())->get();
    dirty_ = true;
  }
  // Only these fields are copied: data, key, salt and the encrypting flag keep what the file gave,
  // and a record made here has none of them, so Save skips it.
  r->guid = s.guid;
  r->created = s.created;
  r->last_updated = s.last_updated;
  r->peer = s.peer;
  r->sock = s.sock;
  for (int i = 0; i < 3; i++) r->texts[i] = s.texts[i];
  SaveIfDue();
}

WebUISession* SessionCache::RestoreSession(const WebUIGuid& guid) {
  if (!loaded_) Load();
  auto it = Position(guid);
  if (it == records_.end() || !((*it)->guid == guid)) return nullptr;
  SessionRecord* r = it->get();
  int64_t now = seconds_clock();
  // Age is counted from creation, not from the last update, so use does not extend a record.
  if (now - r->created >= kRecordLife) {
    Remove(guid);
    return nullptr;
  }
  auto* s = new WebUISession(guid);
  s->created = r->created;
  s->last_updated = r->last_updated;
  s->peer = r->peer;
  s->sock = r->sock;
  for (int i = 0; i < 3; i++) s->texts[i] = r->texts[i];
  // Every restored session is marked to stay signed in, whatever flags it had before.
  s->flags = WebUISession::kStaySignedIn;
  // The record's time moves to now without setting dirty_.
  r->last_updated = now;
  return s;
}

bool SessionCache::ReadDictionary(const void* data, size_t length) {
  BencEntity file;
  const char* begin = static_cast<const char*>(data);
  // The parse must take exactly the given bytes: trailing bytes or a top level that is no
  // dictionary reject the whole copy, not one element.
  if (file.parse(begin, begin + length) != begin + length || !file.is_dict()) return false;
  BencEntity* sessions = file.get_list("sessions");
  int64_t now = seconds_clock();
  // No "sessions" list reads as zero elements and still answers true.
  for (int64_t i = 0; sessions && i < sessions->list_size(); i++) {
    BencEntity* e = sessions->list_at(i);
    if (!e || !e->is_dict()) continue;
    size_t data_length = 0;
    const char* bytes = e->get_bytes("data", &data_length);
    int64_t created = e->get_int64("created", 0);
    if (e->get_int64("encrypting", 0) == 0 || !bytes || !fresh(created, now)) continue;
    WebUIGuid guid;
    if (!guid.parse(e->get_string("guid").c_str())) {
      log_error("webcache.dat: a session without a valid name is skipped");
      continue;
    }
    // Two elements with the same name merge into one record; later present values override earlier
    // ones.
    auto it = Position(guid);
    SessionRecord* r;
    if (it != records_.end() && (*it)->guid == guid) {
      r = it->get();
    } else {
      r = records_.insert(it, std::make_unique<SessionRecord>())->get();
      r->guid = guid;
    }
    // An empty "data" leaves has_data as it was.
    if (data_length > 0) {
      r->data.assign(bytes, data_length);
      r->has_data = true;
    }
    read_address(*e, "peer_ip", &r->peer);
    read_address(*e, "sock_ip", &r->sock);
    for (int k = 0; k < 3; k++) {
      qstring text = e->get_string(kTextKeys[k]);
      if (!text.empty()) r->texts[k] = text;
    }
    r->encrypting = true;
    copy_secret(*e, "global_key", r->global_key, &r->has_global_key);
    copy_secret(*e, "connection_salt", r->connection_salt, &r->has_connection_salt);
    r->created = created;
    r->last_updated = e->get_int64("last_updated", 0);
  }
  return true;
}

void SessionCache::Load() {
  loaded_ = true;
  GuardedLoadReport report;
  // Only when no copy loaded and at least one was unusable: a file that is simply absent leaves
  // the cache empty without a log line.
  if (load_file_guarded(path().c_str(), read_callback, this, &report) == GUARDED_NOT_LOADED && report.unusable > 0) {
    keep_unusable_candidates(report);
    // Drops anything a rejected copy's read added.
    records_.clear();
    log_error("%s: no copy could be read; the web sessions start afresh", path().c_str());
  }
}

bool SessionCache::Save() {
  // The file's records must be in memory, or the save would drop them.
  if (!loaded_) Load();
  int64_t now = seconds_clock();
  BencEntity file;
  file.init_dict();
  file.set_int("version", 0);
  file.set_int64("saved", now);
  BencEntity* list = file.set_list("sessions");
  for (const auto& r : records_) {
    // Records made only from live sessions have no data and are never written; expired ones drop
    // out here as well.
    if (!r->encrypting || !r->has_data || r->data.empty() || !fresh(r->created, now)) continue;
    BencEntity* e = list->list_append_dict();
    e->set_string("guid", r->guid.c_str(), WebUIGuid::kLength);
    e->set_string("data", r->data.data(), static_cast<int64_t>(r->data.size()));
    e->set_int("encrypting", 1);
    e->set_int64("created", r->created);
    e->set_int64("last_updated", r->last_updated);
    write_address(*e, "peer_ip", r->peer);
    write_address(*e, "sock_ip", r->sock);
    for (int k = 0; k < 3; k++)
      e->set_string(kTextKeys[k], r->texts[k].data(), static_cast<int64_t>(r->texts[k].size()));
    if (r->has_global_key) e->set_string("global_key", r->global_key, 20);
    if (r->has_connection_salt) e->set_string("connection_salt", r->connection_salt, 20);
  }
  size_t length = 0;
  char* bytes = file.serialize(&length);
  // A failed serialize gives null and counts as a failed save.
  bool ok = bytes && save_file_guarded(path().c_str(), bytes, length, accept_any, nullptr);
  free(bytes);
  // On failure dirty_ and last_save_ stay, so the next SaveIfDue tries again.
  if (!ok) return false;
  dirty_ = false;
  last_save_ = now;
  return true;
}

void SessionCache::SaveIfDue() {
  // last_save_ starts at 0, so the first call saves unless seconds_clock() is below 31.
  if (dirty_ || seconds_clock() - last_save_ >= kSaveInterval) Save();
}
