// A folder's known hosts and peers, and the files queued between this device
// and a peer.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"

int apiv2::getFolderKnownhosts(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::postFolderKnownhosts(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::deleteFolderKnownhosts(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::deleteFolderKnownhost(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderPeers(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderPeer(ApiCall& call) { return ApiNotImplemented(call); }
int apiv2::getFolderPeerQueue(ApiCall& call) { return ApiNotImplemented(call); }
