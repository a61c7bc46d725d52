// The advanced settings: all of them, one by name, and a change of several
// in one transaction.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::getClientSettingsAdvanced(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateClientSettingsAdvanced(ApiCall& call) { return ApiNotImplemented(call); }
