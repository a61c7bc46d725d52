// A managed folder's users as the developer API writes them: the access type
// names and the folder user record.
#pragma once

#include <memory>

#include "foundation/templates.h"

class BencEntity;
class FolderUser;

// "invalid", "none", "read-only", "read-write", "owner"; "unknown" for
// other values.
const char* AccessTypeName(int type);
// The user's identity id as Base32 text, and its user name.
qstring FolderUserId(const FolderUser& user);
qstring FolderUserName(const FolderUser& user);
// {"id", "access", "accessname", "name"}.
void FolderUserToJson(const FolderUser& user, BencEntity& out);
