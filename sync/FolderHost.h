// What a folder asks of the core that owns it: the directory policy for its
// paths, the check of a path against the other folders, the core's pause and
// stop, the device's name, the warning about a peer's clock and the port a
// tracker saw. (A save of
// the core state file is asked through runtime/StateSaveRequest.h.) The
// start-up wiring registers the core; without a host every path is allowed
// and nothing is paused.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class FolderKey;
class SyncFolder;

class FolderHost {
 public:
  virtual ~FolderHost() = default;
  // The directory policy in mode 0 (an existing folder) or 2 (a path to
  // create); `resolved` receives the path to use.
  virtual bool CheckFolderPathPolicy(const char* path, int32_t mode, qstring* resolved) const = 0;
  // The new-folder rules against every folder but `ignored`: 0 or the error.
  virtual int32_t CheckNewFolder(const char* path, const FolderKey* key, int32_t mode, const SyncFolder* ignored,
                                 bool selective) = 0;
  // Another folder than `self` has this path (normal form).
  virtual bool IsPathOfOtherFolder(const qstring& path, const SyncFolder* self) = 0;
  virtual bool IsGloballyPaused() const = 0;
  virtual bool IsGloballyStopped() const = 0;
  // This device's name as peers are told it.
  virtual const qstring& GetDeviceName() const;
  // A merge ended because this device's clock is too far from a peer's,
  // which read `remote_time` (wall seconds): the core warns the user.
  virtual void OnPeerClockDifference(int64_t /*remote_time*/) {}
  // A tracker saw this device's connection come from `port`.
  virtual void OnExternalPortSeen(uint16_t /*port*/) {}
};

// Null unregisters.
void SetFolderHost(FolderHost* host);
// The registered host, or null.
FolderHost* RegisteredFolderHost();
// The registered host, or one that allows everything.
FolderHost& GetFolderHost();
