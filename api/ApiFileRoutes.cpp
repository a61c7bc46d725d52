// A folder's files: its file tree, one file, the download selection, the
// files locked on disk.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::getFolderFiles(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderFile(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateFolderFile(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderLockedfiles(ApiCall& call) { return ApiNotImplemented(call); }
