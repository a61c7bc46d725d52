// The client of a management console server: exists only when the
// configuration names a server; keeps its context in the core state file
// under "SIT" and is ticked once a second.
#pragma once

#include <memory>

#include "foundation/bencoding.h"

class SyncSerializer;

class ManagedClient {
 public:
  // A client when the configuration names a management server, else null.
  static std::unique_ptr<ManagedClient> CreateIfConfigured();

  // Takes "SIT" of the core state file (null: none).
  void SetState(const BencEntity* sit);
  // Writes the "SIT" value (a dictionary holding "context").
  void Save(SyncSerializer& out) const;
  void Tick() {}

 private:
  BencEntity state_;
};
