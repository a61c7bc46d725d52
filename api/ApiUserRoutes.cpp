// Users, the owner identity and access requests.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::getFolderUsers(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderUser(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderAccessrequests(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::patchFolderAccessrequest(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getAccessrequests(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getOwner(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::postOwner(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getUsers(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getUsersById(ApiCall& call) { return ApiNotImplemented(call); }
