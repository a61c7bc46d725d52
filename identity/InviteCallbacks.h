// Who hears how an invitation went: the folder that owns it. The inviting
// folder hears of each approval it handed out; the invited folder hears
// that its key arrived, or that its request was refused or ran out of time.
// Called on the sync thread with the core lock held.
#pragma once

#include <cstdint>
#include <memory>

class FolderKey;
class MasterInvite;
class SlaveInvite;
class UserIdentity;

class MasterInviteCallback {
 public:
  virtual ~MasterInviteCallback() = default;
  // An approval went out to the requester with this access type.
  virtual void OnInviteUsed(MasterInvite* invite, const std::shared_ptr<UserIdentity>& requester, int32_t granted) = 0;
};

class SlaveInviteCallback {
 public:
  virtual ~SlaveInviteCallback() = default;
  // The inviting device granted access: the folder's key (checked: its share
  // is the one the link named).
  virtual void OnInviteApproved(SlaveInvite* invite, std::shared_ptr<FolderKey> key) = 0;
  virtual void OnInviteRejected(SlaveInvite* invite) = 0;
  virtual void OnInviteExpired(SlaveInvite* invite) = 0;
};
