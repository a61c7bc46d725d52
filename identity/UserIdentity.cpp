// The user identity's core-facing part (see UserIdentity.h).
#include "identity/UserIdentity.h"

#include "foundation/SyncSerializer.h"

UserIdentity::UserIdentity(const char* user_name) : user_name_(user_name) {}

UserIdentity::UserIdentity(const BencEntity& dict) {
  if (dict.is_dict()) stored_.copy_from(dict);
}

bool UserIdentity::Save(SyncSerializer& out) const {
  if (!stored_.is_dict()) return false;
  out.WriteEntity(stored_);
  return true;
}
