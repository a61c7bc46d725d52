// Folder records and lists: every folder, one folder, their activity.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::GetFolders(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::GetFoldersActivity(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolder(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderActivity(ApiCall& call) { return ApiNotImplemented(call); }
