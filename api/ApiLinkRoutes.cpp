// Share links and folder keys: a new link, the parsing of a link, the check
// or generation of a key.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::postFolderLink(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::postSecret(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getLinkParse(ApiCall& call) { return ApiNotImplemented(call); }
