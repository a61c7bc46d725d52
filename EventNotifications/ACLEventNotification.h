// A change of this user's access to a managed folder, shared by the user's
// devices: the folder, the new access (0 invalid, 1 none, 2 read-only,
// 3 read-write, 4 owner), the time of the access list entry behind it and the
// user who signed that entry. It is written only once the signer's name is
// known from the identity database.
#pragma once

#include "EventNotifications/MdEventNotification.h"

class AccessListEntry;

class ACLEventNotification : public MdEventNotification {
 public:
  ACLEventNotification() : MdEventNotification("acl") {}

  // Fills it from the folder, this user's newest entry of the folder's
  // access list (null when there is none) and the new access; the signer is
  // looked up in the folder's access list. Always true.
  bool Init(SyncFolder* folder, const AccessListEntry* entry, int access);
  // True when no name is needed (access none, or no signer known) or it is
  // known; otherwise looks it up.
  bool ResolveAuthorName() const;

  uint64_t GetFolderId() const { return folder_id_; }
  int GetAccess() const { return access_; }
  int64_t GetAclTime() const { return acl_time_; }
  const qstring& GetAuthorName() const { return author_name_; }

  bool MustBeDeleted() const override { return expiry_ < NotificationsNow(); }
  int Serialize(BencEntity& out) const override;
  // Not ready (kNotReady) while the signer's name is unknown.
  int Save(BencEntity& dict) const override;

 protected:
  bool SameSubject(const NotificationBase& other) const override;
  bool LoadOwn(const BencEntity& dict) override;
  int SaveOwn(BencEntity& dict) const override;

 private:
  int64_t acl_time_ = 0;
  uint64_t folder_id_ = 0;
  Vector<uint8_t> author_id_;
  int access_ = 0;
  qstring folder_name_;
  mutable qstring author_name_;
};
