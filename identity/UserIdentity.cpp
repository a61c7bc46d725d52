// The user identity's core-facing part (see UserIdentity.h).
#include "identity/UserIdentity.h"

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"

UserIdentity::UserIdentity(const char* user_name) : user_name_(user_name) {}

UserIdentity::UserIdentity(const BencEntity&) {}

bool UserIdentity::Save(SyncSerializer&) const { return false; }
