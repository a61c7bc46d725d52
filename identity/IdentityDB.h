// The master folder's database of known user identities.
#pragma once

#include <memory>

class UserIdentity;

class IdentityDB {
 public:
  virtual ~IdentityDB() = default;
  // Adds (or refreshes) an identity; true when it was stored.
  virtual bool Add(const std::shared_ptr<UserIdentity>& identity, bool flag) = 0;
};
