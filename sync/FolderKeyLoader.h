// Folder keys from saved folder settings: the managed key when the device's
// user identity makes it valid, else the unmanaged key. The core tells this
// layer the identity whenever its own changes; folders read it as they load.
#pragma once

#include <memory>

class BencEntity;
class FolderKey;
class FolderKeyIdentity;

// The managed key of "access_cert" and "root_cert" for the identity when it
// is valid, else the unmanaged key of "secret" and "pub_key", else null.
std::shared_ptr<FolderKey> LoadFolderKey(const std::shared_ptr<FolderKeyIdentity>& identity, const BencEntity& saved);

// The identity managed keys are loaded for (null: none).
void SetFolderKeyIdentity(std::shared_ptr<FolderKeyIdentity> identity);
std::shared_ptr<FolderKeyIdentity> GetFolderKeyIdentity();
