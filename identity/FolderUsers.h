// The users of a managed folder: one view per access entry of the folder's
// list (the access entry and the user's valid write and authority entries),
// the access type each view shows, and the one change an owner makes to
// another user: setting that user's access type. Views hold their entries
// by shared ownership, and a change first re-reads the user's entries from
// the list, so a view kept across a merge never points at entries the list
// let go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/templates.h"

class AccessACLEntry;
class AuthorityACLEntry;
class FolderACL;
class ManagedFolderKey;
class WriteACLEntry;

class FolderUser {
 public:
  enum AccessType { kInvalid = 0, kNone = 1, kReadOnly = 2, kReadWrite = 3, kOwner = 4 };

  FolderUser(std::shared_ptr<AccessACLEntry> access, std::shared_ptr<WriteACLEntry> write,
             std::shared_ptr<AuthorityACLEntry> authority);

  int GetAccessType() const;
  // The user's 32-byte identity id (empty without an access entry).
  Vector<uint8_t> GetId() const;
  const std::shared_ptr<AccessACLEntry>& access() const { return access_; }
  const std::shared_ptr<WriteACLEntry>& write() const { return write_; }
  const std::shared_ptr<AuthorityACLEntry>& authority() const { return authority_; }

 private:
  friend class FolderUsersController;
  std::shared_ptr<AccessACLEntry> access_;
  std::shared_ptr<WriteACLEntry> write_;
  std::shared_ptr<AuthorityACLEntry> authority_;
};

class FolderUsersController {
 public:
  // Told after a user's access type was set: the user whose access changed
  // and the type asked for.
  using AccessChanged = std::function<void(const std::shared_ptr<FolderUser>&, int)>;

  // Reads the list once: this identity's own view and one view per access
  // entry, in the list's order.
  FolderUsersController(std::shared_ptr<ManagedFolderKey> key, std::shared_ptr<FolderACL> acl, AccessChanged changed);

  bool IsOwner() const;
  // By Base32 id text, or by id bytes; null when the list names no such user.
  std::shared_ptr<FolderUser> FindUser(const char* base32_id) const;
  std::shared_ptr<FolderUser> FindUser(const Vector<uint8_t>& id) const;
  const std::vector<std::shared_ptr<FolderUser>>& GetUsers() const { return users_; }
  const std::shared_ptr<FolderUser>& GetOwnUser() const { return own_; }

  // Changes the user's entries so that it gets `type` (1 to 4), signed by
  // this identity's authority. False, nothing changed and nobody told, when
  // this identity is no owner, the type is not one of 1 to 4, the user is
  // not in the list, or it already has that type.
  bool SetUserAccessType(const std::shared_ptr<FolderUser>& user, int type);

 private:
  // The user's entries as the list holds them now.
  void Reread(FolderUser& user) const;
  std::shared_ptr<FolderUser> ViewOf(const Vector<uint8_t>& id) const;
  bool AddWriteEntry(FolderUser& user, const class X509SyncCertificate& signer);
  bool AddAuthorityEntry(FolderUser& user, const X509SyncCertificate& signer);
  uint16_t Tag() const;

  std::shared_ptr<ManagedFolderKey> key_;
  std::shared_ptr<FolderACL> acl_;
  AccessChanged changed_;
  std::shared_ptr<FolderUser> own_;
  std::vector<std::shared_ptr<FolderUser>> users_;
};
