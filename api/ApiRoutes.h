// The handlers of the developer API's version-2 routes, one per route
// family file (api/Api*Routes.cpp); the table in ApiRouteTable.cpp binds
// each to its method and path. Every handler follows the frame of ApiCall.h.
#pragma once

class ApiCall;

namespace apiv2 {

// ApiFolderRoutes.cpp
int GetFolders(ApiCall& call);
int GetFoldersActivity(ApiCall& call);
int getFolder(ApiCall& call);
int getFolderActivity(ApiCall& call);

// ApiFolderChangeRoutes.cpp
int postFolders(ApiCall& call);
int deleteFolder(ApiCall& call);
int updateFolder(ApiCall& call);

// ApiFileRoutes.cpp
int getFolderFiles(ApiCall& call);
int getFolderFile(ApiCall& call);
int updateFolderFile(ApiCall& call);
int getFolderLockedfiles(ApiCall& call);

// ApiPeerRoutes.cpp
int getFolderKnownhosts(ApiCall& call);
int postFolderKnownhosts(ApiCall& call);
int deleteFolderKnownhosts(ApiCall& call);
int deleteFolderKnownhost(ApiCall& call);
int getFolderPeers(ApiCall& call);
int getFolderPeer(ApiCall& call);
int getFolderPeerQueue(ApiCall& call);

// ApiUserRoutes.cpp
int getFolderUsers(ApiCall& call);
int getFolderUser(ApiCall& call);
int getFolderAccessrequests(ApiCall& call);
int patchFolderAccessrequest(ApiCall& call);
int getAccessrequests(ApiCall& call);
int getOwner(ApiCall& call);
int postOwner(ApiCall& call);
int getUsers(ApiCall& call);
int getUsersById(ApiCall& call);

// ApiLinkRoutes.cpp
int postFolderLink(ApiCall& call);
int postSecret(ApiCall& call);
int getLinkParse(ApiCall& call);

// ApiTokenRoute.cpp
int getToken(ApiCall& call);

// ApiClientRoutes.cpp
int getClient(ApiCall& call);
int updateClient(ApiCall& call);
int getClientSettings(ApiCall& call);
int updateClientSettings(ApiCall& call);
int getClientSettingsProxy(ApiCall& call);
int updateClientSettingsProxy(ApiCall& call);
int getClientDefaultsynclevel(ApiCall& call);
int updateClientDefaultsynclevel(ApiCall& call);

// ApiAdvancedSettingsRoutes.cpp
int getClientSettingsAdvanced(ApiCall& call);
int updateClientSettingsAdvanced(ApiCall& call);

// ApiClientServiceRoutes.cpp
int postClientUpdate(ApiCall& call);
int getClientHistory(ApiCall& call);
int postClientShutdown(ApiCall& call);
int postClientSuggestedFolderPath(ApiCall& call);
int getEvents(ApiCall& call);
int getDebugLog(ApiCall& call);
int getDebugLogJson(ApiCall& call);

}  // namespace apiv2
