// Opportunistic locks on files: a holder learns through its listener when
// another party wants the file, and must then let go of it. This platform
// offers no such lock: the lock here is always granted and the system never
// breaks it; Break exists for the holder's own paths (and their tests).
#pragma once

#include <memory>
#include <mutex>
#include <string>

class OppLockListener {
 public:
  virtual ~OppLockListener() = default;
  // The lock was broken: close the file.
  virtual void OnLockBroken() = 0;
};

class OppLock {
 public:
  OppLock(const char* path, OppLockListener* listener) : path_(path ? path : ""), listener_(listener) {}
  OppLock(const OppLock&) = delete;
  OppLock& operator=(const OppLock&) = delete;

  const std::string& path() const { return path_; }
  // 0: granted.
  int error() const { return 0; }
  // Tells the listener, once.
  void Break();

 private:
  std::string path_;
  OppLockListener* listener_;
  std::once_flag broken_;
};

// A lock on the file at `path` for `listener` (not owned; it must outlive the lock).
std::shared_ptr<OppLock> CreateOppLock(const char* path, OppLockListener* listener);
