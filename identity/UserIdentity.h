// The user identity that links a user's devices: its identifier and its form
// in the core state file. Identities are made and proven by the identity
// database; until an identity has its keys it is not valid and nothing acts
// on it.
#pragma once

#include "foundation/templates.h"

class BencEntity;
class SyncSerializer;

class UserIdentity {
 public:
  // A new identity for a user name.
  explicit UserIdentity(const char* user_name);
  // The identity kept in the core state file.
  explicit UserIdentity(const BencEntity& dict);

  bool IsValid() const { return valid_; }
  const qstring& GetId() const { return id_; }
  const qstring& GetUserName() const { return user_name_; }
  // Writes the identity's dictionary; false when it cannot be written.
  bool Save(SyncSerializer& out) const;

  friend bool operator==(const UserIdentity& a, const UserIdentity& b) {
    return a.valid_ == b.valid_ && a.id_ == b.id_;
  }
  friend bool operator!=(const UserIdentity& a, const UserIdentity& b) { return !(a == b); }

 private:
  qstring user_name_;
  qstring id_;
  bool valid_ = false;
};
