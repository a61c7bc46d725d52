// The folder user record and the access type names.
#include "api/FolderUserRecords.h"

#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "identity/ACLEntry.h"
#include "identity/FolderUsers.h"
#include "identity/UserIdentity.h"

// Indexed by the access type itself, 0 to 4; the range check on the next line keeps every other
// value, negative ones included, out of the array and gives it "unknown".
const char* AccessTypeName(int type) {
  static const char* const kNames[] = {"invalid", "none", "read-only", "read-write", "owner"};
  return type >= 0 && type <= 4 ? kNames[type] : "unknown";
}

qstring FolderUserId(const FolderUser& user) { return base32_encode(user.GetId()); }

qstring FolderUserName(const FolderUser& user) {
  const auto& access = user.access();
  // Empty text when the user has no access entry, or when the entry has no identity.
  return access && access->GetIdentity() ? access->GetIdentity()->GetUserName() : qstring();
}

void FolderUserToJson(const FolderUser& user, BencEntity& out) {
  out.init_dict();
  out.set_string("id", FolderUserId(user).c_str());
  int type = user.GetAccessType();
  out.set_int("access", type);
  out.set_string("accessname", AccessTypeName(type));
  out.set_string_utf8("name", FolderUserName(user).c_str());
}
