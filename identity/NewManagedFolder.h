// The key and access list of a managed folder this user creates: a new
// folder root certificate under the user's authority key, the user's access
// certificate issued by it, and a list that names the user as the folder's
// owner (access, write and the root's authority).
#pragma once

#include <memory>

class ManagedFolderKey;
class UserIdentity;

// Null when the identity holds no private keys or a certificate or entry
// cannot be made. The list is attached to the key (`GetACL`).
std::shared_ptr<ManagedFolderKey> CreateManagedFolderKey(const std::shared_ptr<UserIdentity>& identity);
