// How a managed folder reaches its users controller. The controller works on
// the folder's access list and lives in a layer above this one, which
// registers how a controller is made for a folder and how it sets a user's
// access.
#pragma once

#include <memory>

class FolderUser;
class FolderUsersController;
class SyncFolder;

struct FolderUsersCalls {
  // A fresh controller over the folder's key and list; null for a folder
  // whose key is not managed or whose list did not load.
  std::shared_ptr<FolderUsersController> (*make)(SyncFolder& folder) = nullptr;
  // Sets the user's access type through the controller; true when it acted.
  bool (*set_access)(FolderUsersController& users, const std::shared_ptr<FolderUser>& user, int type) = nullptr;
};

void SetFolderUsersCalls(const FolderUsersCalls& calls);
const FolderUsersCalls& GetFolderUsersCalls();
