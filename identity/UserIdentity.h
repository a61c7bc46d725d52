// The user identity that links a user's devices: its identifier and its form
// in the core state file. Identities are made and proven by the identity
// database; until an identity has its keys it is not valid and nothing acts
// on it. One read from the core state file keeps its dictionary as it was
// read, so that a build that cannot use it still writes it back unchanged.
#pragma once

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class SyncSerializer;

class UserIdentity {
 public:
  // A new identity for a user name.
  explicit UserIdentity(const char* user_name);
  // The identity kept in the core state file (a copy of its dictionary).
  explicit UserIdentity(const BencEntity& dict);

  bool IsValid() const { return valid_; }
  const qstring& GetId() const { return id_; }
  const qstring& GetUserName() const { return user_name_; }
  // Writes the identity's dictionary: the stored one exactly as it was read.
  // False when there is nothing to write (a new identity has no keys yet).
  bool Save(SyncSerializer& out) const;

  friend bool operator==(const UserIdentity& a, const UserIdentity& b) {
    return a.valid_ == b.valid_ && a.id_ == b.id_;
  }
  friend bool operator!=(const UserIdentity& a, const UserIdentity& b) { return !(a == b); }

 private:
  qstring user_name_;
  qstring id_;
  bool valid_ = false;
  BencEntity stored_;  // none unless read from the state file
};
