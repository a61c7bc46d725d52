// The cache of web sessions that stay signed in: records in name order that
// bring a session back by its name for 14 days from its creation, mirrored
// in the storage folder's "webcache.dat" (a guarded state file, mode 0600).
// Only records read from the file that carry data and the encrypting flag
// are written back; records made from sessions live for the run. Network
// lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "http/WebUIGuid.h"

class WebUISession;

struct SessionRecord {
  WebUIGuid guid;
  std::string data;
  bool has_data = false;
  uint8_t global_key[20] = {};
  bool has_global_key = false;
  uint8_t connection_salt[20] = {};
  bool has_connection_salt = false;
  bool encrypting = false;
  int64_t created = 0;
  int64_t last_updated = 0;
  SockAddr peer;
  SockAddr sock;
  qstring texts[3];  // "reported_ip", "custom", "user_agent"
};

class SessionCache {
 public:
  // Records live this long from their creation; the file is saved at most
  // this often unless the cache changed.
  static constexpr int64_t kRecordLife = 1209600;
  static constexpr int64_t kSaveInterval = 31;

  // The file: `path`, or "webcache.dat" in the storage folder when empty.
  explicit SessionCache(const char* path = "");

  // Copies the session into its record (made, and the cache marked
  // changed, when new), then saves when due.
  void StoreSession(const WebUISession& session);
  // A new session made from the record of that name, or null (an expired
  // record is removed).
  WebUISession* RestoreSession(const WebUIGuid& guid);
  // Reads the file once; a damaged one is kept as ".bad" and the cache
  // starts empty.
  void Load();
  void LoadOnce() {
    if (!loaded_) Load();
  }
  bool Save();
  void SaveIfDue();
  void Remove(const WebUIGuid& guid);

  // The file's dictionary (without its guard) into the records: false when
  // it is not a dictionary. Elements without "encrypting", without data,
  // created too long ago or in the future, or whose "guid" is no session
  // name are skipped.
  bool ReadDictionary(const void* data, size_t length);
  // The record of that name (the file read first, once), or null.
  const SessionRecord* Find(const WebUIGuid& guid);
  size_t size() const { return records_.size(); }
  const SessionRecord& At(size_t i) const { return *records_[i]; }
  const qstring& path();

 private:
  std::vector<std::unique_ptr<SessionRecord>>::iterator Position(const WebUIGuid& guid);

  std::vector<std::unique_ptr<SessionRecord>> records_;  // ascending names
  bool loaded_ = false;
  bool dirty_ = false;
  int64_t last_save_ = 0;
  qstring path_;
};
