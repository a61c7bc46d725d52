// The folder's identity file, root + "/.sync/ID", holding the folder's
// identity bytes: written when the folder is set up, verified before the
// folder touches its directory, so that a directory that was replaced,
// emptied or given to another folder is not synchronised as the folder's own.
#pragma once

#include <cstdint>

#include "foundation/Mutex.h"
#include "foundation/templates.h"

class BencEntity;
class SyncSerializer;

class FolderIdFile {
 public:
  // The identity bytes are at most this long.
  static constexpr size_t kMaxIdentity = 1024;
  // A verification is at least this old before IsValid reads the file again.
  static constexpr int64_t kCheckSeconds = 6;

  FolderIdFile() = default;
  FolderIdFile(const FolderIdFile&) = delete;
  FolderIdFile& operator=(const FolderIdFile&) = delete;

  // Sets the guard up for a new folder; with `write_now` the file is written
  // (`force`: also over another folder's identity) and a success marks the
  // guard initialized.
  void Init(const qstring& root, const Vector<uint8_t>& identity, bool force, bool write_now);
  // Sets the guard up for a stored folder from its saved settings: a folder
  // whose file was written before ("mutex_file_initialized") is verified, and
  // a missing file is then an error, not rewritten; otherwise it is written now.
  void InitFromState(const qstring& root, const Vector<uint8_t>& identity, const BencEntity& settings);

  // Writes the identity file unless it holds another identity and `force` is
  // off (error 104). False with the error set on failure.
  bool Write(bool force);
  // Reads the file and compares its first bytes with the identity; sets the
  // error (0, 100, 101 or 103).
  bool Verify();
  // Verify when forced or when the last verification is old enough, else the
  // stored answer. A guard that is not set up is valid.
  bool IsValid(bool force);
  // Makes the identity file writable and deletes it (when set up).
  void Remove();

  void SetError(int32_t code);
  int32_t GetError();
  bool IsInitialized();
  // Writes "mutex_file_initialized" (0 or 1) into the open dictionary; nothing
  // when the guard was never set up.
  void Save(SyncSerializer& out);

  const qstring& GetPath() const { return path_; }

 private:
  void SetUp(const qstring& root, const Vector<uint8_t>& identity);
  // Sets the error and answers false.
  bool Fail(int32_t code);

  RecursiveMutex mutex_;
  int32_t error_ = 0;
  bool initialized_ = false;
  bool set_up_ = false;
  qstring path_;
  qstring root_;
  Vector<uint8_t> identity_;
  int64_t last_check_ = 0;
};
