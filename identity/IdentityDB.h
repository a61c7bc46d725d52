// The register of user identities this device knows (its own and those met
// through folders, invitations and access requests), each trusted or not,
// keyed by the 32-byte identity id. The master folder owns it and saves the
// records it marks dirty. Used under the core lock only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/templates.h"

class UserIdentity;

class IdentityDB {
 public:
  struct IdentityDbRecord {
    std::shared_ptr<UserIdentity> identity;
    bool trusted = false;
    bool dirty = false;

    std::shared_ptr<UserIdentity> GetIdentity() const { return identity; }
    bool IsTrusted() const { return trusted; }
  };
  // Answers whether the walk goes on.
  using Visitor = std::function<bool(const std::shared_ptr<UserIdentity>&, bool trusted)>;

  // Called when a record becomes dirty: the master folder marks its
  // identities for saving.
  void SetOnDirty(std::function<void()> on_dirty) { on_dirty_ = std::move(on_dirty); }

  // The identity under the id (Base32 text or bytes); null when unknown, or
  // when `trusted_only` and the record is not trusted.
  std::shared_ptr<UserIdentity> FindIdentity(const char* base32_id, bool trusted_only) const;
  std::shared_ptr<UserIdentity> FindIdentity(const Vector<uint8_t>& id, bool trusted_only) const;
  // Inserts a new record (dirty), or makes an untrusted one trusted (dirty);
  // a stored record otherwise stays as it is: its identity object is kept and
  // trust is never withdrawn. False for an identity without an id.
  bool AddIdentity(const std::shared_ptr<UserIdentity>& identity, bool trusted);
  // Every record in id order until the visitor answers false.
  void ForEachIdentity(const Visitor& visit) const;

  const IdentityDbRecord* FindRecord(const Vector<uint8_t>& id) const;
  void ClearDirty();

 private:
  void MarkDirty(IdentityDbRecord& record);

  std::map<std::string, IdentityDbRecord> records_;
  std::function<void()> on_dirty_;
};
