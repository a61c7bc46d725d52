// The version-2 route table: its rows in their order, which is part of its
// meaning (the router tries them in order and never backtracks, so
// "folders/activity" must come before "folders/{fid}").
#include "api/ApiRouteTable.h"

#include "api/ApiRoutes.h"
#include "http/HttpRequest.h"

namespace {

// Each row is a method, a path template, the name used in the dispatch log line, and the handler.
// Files, client, settings, proxy and defaultsynclevel each have a PUT and a PATCH row with one
// handler, so both methods behave alike. Both advanced-settings GET rows, with and without
// {pname}, share one handler. The handlers shown read "#fid", "#pid" and "#hid" for the braced
// parts. A new fixed path under a braced one, such as "/api/v2/folders/stats", must come before
// "/api/v2/folders/{fid}", or {fid} would take "stats".
const ApiRouteRow kRows[] = {
    {kHttpGet, "/api/v2/folders", "GetFolders", apiv2::GetFolders},
    {kHttpPost, "/api/v2/folders", "postFolders", apiv2::postFolders},
    {kHttpGet, "/api/v2/folders/activity", "GetFoldersActivity", apiv2::GetFoldersActivity},
    {kHttpGet, "/api/v2/folders/{fid}", "getFolder", apiv2::getFolder},
    {kHttpDelete, "/api/v2/folders/{fid}", "deleteFolder", apiv2::deleteFolder},
    {kHttpPatch, "/api/v2/folders/{fid}", "updateFolder", apiv2::updateFolder},
    {kHttpGet, "/api/v2/folders/{fid}/activity", "getFolderActivity", apiv2::getFolderActivity},
    {kHttpGet, "/api/v2/folders/{fid}/files", "getFolderFiles", apiv2::getFolderFiles},
    {kHttpGet, "/api/v2/folders/{fid}/files/{fileid}", "getFolderFile", apiv2::getFolderFile},
    {kHttpPut, "/api/v2/folders/{fid}/files/{fileid}", "updateFolderFile", apiv2::updateFolderFile},
    {kHttpPatch, "/api/v2/folders/{fid}/files/{fileid}", "updateFolderFile", apiv2::updateFolderFile},
    {kHttpGet, "/api/v2/folders/{fid}/knownhosts", "getFolderKnownhosts", apiv2::getFolderKnownhosts},
    {kHttpPost, "/api/v2/folders/{fid}/knownhosts", "postFolderKnownhosts", apiv2::postFolderKnownhosts},
    {kHttpDelete, "/api/v2/folders/{fid}/knownhosts", "deleteFolderKnownhosts", apiv2::deleteFolderKnownhosts},
    {kHttpDelete, "/api/v2/folders/{fid}/knownhosts/{hid}", "deleteFolderKnownhost", apiv2::deleteFolderKnownhost},
    {kHttpGet, "/api/v2/folders/{fid}/peers", "getFolderPeers", apiv2::getFolderPeers},
    {kHttpGet, "/api/v2/folders/{fid}/peers/{pid}", "getFolderPeer", apiv2::getFolderPeer},
    {kHttpGet, "/api/v2/folders/{fid}/peers/{pid}/queue", "getFolderPeerQueue", apiv2::getFolderPeerQueue},
    {kHttpGet, "/api/v2/folders/{fid}/users", "getFolderUsers", apiv2::getFolderUsers},
    {kHttpGet, "/api/v2/folders/{fid}/users/{uid}", "getFolderUser", apiv2::getFolderUser},
    {kHttpGet, "/api/v2/folders/{fid}/lockedfiles", "getFolderLockedfiles", apiv2::getFolderLockedfiles},
    {kHttpPost, "/api/v2/folders/{fid}/link", "postFolderLink", apiv2::postFolderLink},
    {kHttpGet, "/api/v2/folders/{fid}/accessrequests", "getFolderAccessrequests", apiv2::getFolderAccessrequests},
    {kHttpPatch, "/api/v2/folders/{fid}/accessrequests/{ufp}", "patchFolderAccessrequest",
     apiv2::patchFolderAccessrequest},
    {kHttpGet, "/api/v2/token", "getToken", apiv2::getToken},
    {kHttpGet, "/api/v2/client", "getClient", apiv2::getClient},
    {kHttpPut, "/api/v2/client", "updateClient", apiv2::updateClient},
    {kHttpPatch, "/api/v2/client", "updateClient", apiv2::updateClient},
    {kHttpGet, "/api/v2/client/settings", "getClientSettings", apiv2::getClientSettings},
    {kHttpPut, "/api/v2/client/settings", "updateClientSettings", apiv2::updateClientSettings},
    {kHttpPatch, "/api/v2/client/settings", "updateClientSettings", apiv2::updateClientSettings},
    {kHttpGet, "/api/v2/client/settings/proxy", "getClientSettingsProxy", apiv2::getClientSettingsProxy},
    {kHttpPut, "/api/v2/client/settings/proxy", "updateClientSettingsProxy", apiv2::updateClientSettingsProxy},
    {kHttpPatch, "/api/v2/client/settings/proxy", "updateClientSettingsProxy", apiv2::updateClientSettingsProxy},
    {kHttpGet, "/api/v2/client/settings/advanced", "getClientSettingsAdvanced", apiv2::getClientSettingsAdvanced},
    {kHttpGet, "/api/v2/client/settings/advanced/{pname}", "getClientSettingsAdvanced",
     apiv2::getClientSettingsAdvanced},
    {kHttpPatch, "/api/v2/client/settings/advanced", "updateClientSettingsAdvanced",
     apiv2::updateClientSettingsAdvanced},
    {kHttpPost, "/api/v2/client/update", "postClientUpdate", apiv2::postClientUpdate},
    {kHttpGet, "/api/v2/client/defaultsynclevel", "getClientDefaultsynclevel", apiv2::getClientDefaultsynclevel},
    {kHttpPut, "/api/v2/client/defaultsynclevel", "updateClientDefaultsynclevel", apiv2::updateClientDefaultsynclevel},
    {kHttpPatch, "/api/v2/client/defaultsynclevel", "updateClientDefaultsynclevel",
     apiv2::updateClientDefaultsynclevel},
    {kHttpGet, "/api/v2/client/history", "getClientHistory", apiv2::getClientHistory},
    {kHttpPost, "/api/v2/client/shutdown", "postClientShutdown", apiv2::postClientShutdown},
    {kHttpPost, "/api/v2/client/suggestedfolderpath", "postClientSuggestedFolderPath",
     apiv2::postClientSuggestedFolderPath},
    {kHttpGet, "/api/v2/accessrequests", "getAccessrequests", apiv2::getAccessrequests},
    {kHttpGet, "/api/v2/owner", "getOwner", apiv2::getOwner},
    {kHttpPost, "/api/v2/owner", "postOwner", apiv2::postOwner},
    {kHttpGet, "/api/v2/users", "getUsers", apiv2::getUsers},
    {kHttpGet, "/api/v2/users/{uid}", "getUsersById", apiv2::getUsersById},
    {kHttpPost, "/api/v2/secret", "postSecret", apiv2::postSecret},
    {kHttpGet, "/api/v2/events", "getEvents", apiv2::getEvents},
    {kHttpGet, "/api/v2/debug/log", "getDebugLog", apiv2::getDebugLog},
    {kHttpGet, "/api/v2/debug/log.json", "getDebugLogJson", apiv2::getDebugLogJson},
    {kHttpPost, "/api/v2/link/parse", "getLinkParse", apiv2::getLinkParse},
};

}  // namespace

// The count is taken from the array itself, so adding or removing a row needs no other change. The
// returned pointer is to static storage and stays valid for the life of the program.
const ApiRouteRow* api_route_rows(size_t* count) {
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}
