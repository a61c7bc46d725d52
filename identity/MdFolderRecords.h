// The master folder's records of the user's folders: one per folder (its key,
// name, status and creation time), with the folder's reusable invitations and
// the answered access requests below it, each in a file of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "identity/MdSerializable.h"

class FolderACL;
class FolderKey;

// One reusable invitation of a folder.
class MdInviteInfo : public MdSerializable {
 public:
  int Load(const BencEntity& dict) override;
  int Save(BencEntity& dict) const override;
  uint32_t GetType() const override { return kMdAreaFolders; }
  // A key, a dictionary as the invitation and a validTill after `now`.
  bool IsUsable(int64_t now) const;
  // Its file's name: a digest of `key`, the same on every device. The key
  // is a secret and file names reach log lines, so it is never the name.
  qstring FileName() const;

  qstring key;
  int64_t valid_till = 0;
  BencEntity invite;
};

// One answered access request; identified by (user_id, invite).
class MdRequestInfo : public MdSerializable {
 public:
  int Load(const BencEntity& dict) override;
  int Save(BencEntity& dict) const override;
  uint32_t GetType() const override { return kMdAreaFolders; }
  // A user id, an invitation text and permissions other than 0.
  bool IsUsable() const { return !user_id.empty() && !invite.empty() && permissions != 0; }
  // Its file's name: a digest of the invitation text and the user id, for
  // the reason MdInviteInfo::FileName gives.
  qstring FileName() const;

  qstring user_id;
  qstring invite;
  int32_t permissions = 0;
};

// One folder of the user. Copies share the key and the access list.
class MdFolderInfo : public MdSerializable {
 public:
  int Load(const BencEntity& dict) override;
  int Save(BencEntity& dict) const override;
  uint32_t GetType() const override { return kMdAreaFolders; }

  bool IsRemoved() const { return status == 1; }
  // A valid key (a managed one with all private keys of its identity), an id,
  // a name and a status of 0 or 1.
  bool IsValid() const;

  MdInviteInfo* FindInvite(const qstring& key_text);
  MdRequestInfo* FindRequest(const qstring& user_id, const qstring& invite);
  // Appends a copy when the invitation is usable now (seconds clock) and its
  // key is new;
  // marks the folder dirty.
  void AddInvite(const MdInviteInfo& invite);
  void RemoveInvite(const qstring& key_text);
  // Replaces the list; every record in it becomes dirty.
  void SetInvites(const std::vector<MdInviteInfo>& invites);
  // Appends a copy unless (user_id, invite) is present; marks the folder dirty.
  void AddRequest(const MdRequestInfo& request);
  void RemoveRequest(const qstring& user_id, const qstring& invite);
  void SetRequests(const std::vector<MdRequestInfo>& requests);
  bool IsDirtyWithChildren(bool with_children) const;
  void ClearDirtyWithChildren(bool with_children);

  int64_t id = 0;
  std::shared_ptr<FolderKey> key;
  qstring name;
  int32_t status = 0;
  int64_t create_time = 0;
  std::shared_ptr<FolderACL> acl;
  std::vector<MdInviteInfo> invites;
  std::vector<MdRequestInfo> requests;
};

// Texts from other devices become file names: a folder-key text (Base32,
// optionally "@host:port" with a host of letters, digits, "-" and "."), and
// a user id (Base32). Anything else is refused before a path is formed.
bool IsRecordKeyText(const qstring& text);
bool IsRecordUserId(const qstring& text);
