// The client's services: update check, shutdown, sync history, suggested
// folder path, events and the log.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::postClientUpdate(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getClientHistory(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::postClientShutdown(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::postClientSuggestedFolderPath(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getEvents(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getDebugLog(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getDebugLogJson(ApiCall& call) { return ApiNotImplemented(call); }
