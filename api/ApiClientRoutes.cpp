// The device record, its main and proxy settings, and the default sync
// level of new folders.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::getClient(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateClient(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getClientSettings(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateClientSettings(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getClientSettingsProxy(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateClientSettingsProxy(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getClientDefaultsynclevel(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::updateClientDefaultsynclevel(ApiCall& call) { return ApiNotImplemented(call); }
