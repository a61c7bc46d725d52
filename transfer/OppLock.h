// The opportunistic lock a download holds on a user's file while it reads it
// in place: another program's open would break it, and the holder would then
// close its handle. This system offers no such lock, so the lock is always
// granted and never broken; holders keep the listener for systems that do.
#pragma once

#include <memory>

#include "foundation/templates.h"

class OppLock;

class OppLockListener {
 public:
  // The lock was broken: close the handle on its path.
  virtual void OnOppLockBroken(OppLock* lock) = 0;

 protected:
  ~OppLockListener() = default;
};

class OppLock {
 public:
  OppLock(const qstring& path, int error) : path_(path), error_(error) {}
  const qstring& path() const { return path_; }
  // 0: granted.
  int error() const { return error_; }

 private:
  qstring path_;
  int error_;
};

using OppLockPtr = std::shared_ptr<OppLock>;

// The lock on `path` for `listener`: granted at once, never broken.
inline OppLockPtr CreateOppLock(const qstring& path, OppLockListener*) {
  return std::make_shared<OppLock>(path, 0);
}
