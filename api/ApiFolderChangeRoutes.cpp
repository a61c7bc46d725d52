// Folder changes: adding a folder, changing its settings, sync level or
// path, removing it.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::postFolders(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::deleteFolder(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateFolder(ApiCall& call) { return ApiNotImplemented(call); }
