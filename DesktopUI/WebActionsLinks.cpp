// The dispatcher's link, access, notification and history actions: share
// links made, read and added; the users of a managed folder and the access
// requests waiting for an answer; the event notifications; the sync
// history.
#include <cstdint>
#include <cstring>
#include <memory>

#include "DesktopUI/WebActions.h"
#include "EventNotifications/EventNotificationsController.h"
#include "core/FolderLinks.h"
#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestController.h"
#include "identity/AccessRequestJson.h"
#include "identity/FolderUsers.h"
#include "identity/ShareLink.h"
#include "reports/HistoryList.h"
#include "reports/Stat.h"
#include "sync/FolderState.h"
#include "sync/SyncFolder.h"

namespace {

// Failure message shared by the actions here that look up a folder from the call and find none.
const char kNoFolder[] = "can't find folder by folderid";

// Decimal digits only (no sign, no space), within 64 bits.
bool ReadUnsigned(const char* text, uint64_t* out) {
  // A null or empty string is refused, so a parameter sent as "" never reads as 0.
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Rejects before overflowing: "18446744073709551615" is accepted, "18446744073709551616" is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

bool SameId(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  // Empty ids skip memcmp. Two empty ids compare equal, and ids of different lengths never do.
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), static_cast<size_t>(a.size())) == 0);
}

// Each optional limit is checked before the link is made; an absent one leaves the request's
// default. A bad value fails the whole call.
uint16_t GetSyncLink(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  const char* timelimit = call.Param("timelimit");
  if (!timelimit) return call.Fail("'timelimit' parameter is required");
  NewFolderLink request;
  if (const char* text = call.Param("permissions")) {
    uint64_t value = 0;
    // Access types end at owner: a link cannot give more.
    if (!ReadUnsigned(text, &value) || value < 2 || value > 4)
      return call.Fail("'permissions' parameter invalid (must be 2 for read only, 3 for read/write, or 4 for owner)");
    request.permissions = static_cast<int32_t>(value);
  }
  const char* linktype = call.Param("linktype");
  if (linktype && strcmp(linktype, "https") != 0 && strcmp(linktype, "qvsync") != 0)
    return call.Fail("Invalid 'linktype' parameter (must be 'qvsync' or 'https').");
  // Only "qvsync" selects the app form; "https" or no link type gives the web form.
  request.app_form = linktype && strcmp(linktype, "qvsync") == 0;
  if (const char* text = call.Param("askapproval")) {
    uint64_t value = 0;
    // Only 0, 1 or 2 are accepted.
    if (!ReadUnsigned(text, &value) || value > 2) return call.Fail("'askapproval' value is incorrect");
    request.ask_approval = static_cast<int32_t>(value);
  }
  uint64_t seconds = 0;
  // The expiry is now plus the limit: one that cannot be added to the clock
  // would wrap into the past.
  if (!ReadUnsigned(timelimit, &seconds) || seconds > static_cast<uint64_t>(INT64_MAX - seconds_clock()))
    return call.Fail("Invalid 'timelimit' parameter");
  request.time_limit = static_cast<int64_t>(seconds);
  if (const char* text = call.Param("clicklimit")) {
    uint64_t value = 0;
    // Capped at INT32_MAX so the cast to int32_t is exact.
    if (!ReadUnsigned(text, &value) || value > INT32_MAX) return call.Fail("Invalid 'clicklimit' parameter");
    request.click_limit = static_cast<int32_t>(value);
  }
  // The type text is passed on without checking.
  if (const char* type = call.Param("type")) request.type = type;
  const qstring link = MakeFolderLink(*folder, request);
  // A link that could not be made is an error, never an empty link.
  if (link.empty()) return call.Fail("can't create link");
  call.reply.set_string_utf8("value", link.c_str());
  return 200;
}

uint16_t ParseLink(ActionCall& call) {
  const char* text = call.Param("link");
  if (!text) return call.Fail("'link' parameter is required");
  // The link is parsed once; invalid text fails before any reply field is written.
  const ShareLink link{qstring(text)};
  if (!link.IsValid()) return call.Fail("invalid link");
  ShareLinkToJson(link, *call.reply.set_dict("value"));
  return 200;
}

// No folder id goes in; the folder comes from the link. With no path, or an empty one, the policy
// is not consulted and request.path keeps its default. Otherwise the policy writes its resolved
// form straight into request.path.
uint16_t AddLink(ActionCall& call) {
  const char* link = call.Param("link");
  if (!link) return call.Fail("'link' parameter is required");
  AddFolderRequest request;
  request.link = link;
  const char* path = call.Param("path");
  request.flags = ParseBoolParam(call.Param("force")) ? 1 : 0;
  request.selective = ParseBoolParam(call.Param("selectivesync"));
  BencEntity* value = call.reply.set_dict("value");
  value->set_string_utf8("link", link);
  SyncManager* manager = SyncManager::Instance();
  // A folder goes only where the directory policy lets folders be made.
  if (path && *path && !manager->CheckFolderPathPolicy(path, 0, &request.path)) {
    SetErrorFields(*value, kFolderErrorRestricted);
    return 200;
  }
  int32_t error = 0;
  SyncFolder* folder = manager->AddFolder(request, &error);
  // The folder id is set only on success, but the error fields are set in both cases.
  if (folder && error == 0) value->set_string("folderid", string_fmt("%Lu", folder->GetId()).c_str());
  SetErrorFields(*value, error);
  return 200;
}

uint16_t OnLinkAdded(ActionCall& call) {
  const char* link = call.Param("link");
  const char* added = call.Param("added");
  if (!link || !added) return call.Fail("'link' and 'added' parameters are required");
  const bool was_added = ParseBoolParam(added);
  const char* reason = call.Param("reason");
  // A reason is demanded only for a link that was not added. An added link with no reason is
  // reported with an empty string.
  if (!was_added && !reason) return call.Fail("'reason' parameter is required if added==false");
  const ShareLink parsed{qstring(link)};
  if (!parsed.IsValid()) return call.Fail("'link' parameter is invalid");
  // The link text reported is the parsed link's own, not the raw parameter.
  Stat::ReportShareLinkAdded(parsed.link().c_str(), was_added, reason ? reason : "");
  return 200;
}

uint16_t SetUserPermission(ActionCall& call) {
  const char* user_id = call.Param("userid");
  const char* access = call.Param("access");
  if (!user_id || !*user_id || !access || !*access) return call.Fail("missing required parameter");
  uint64_t type = 0;
  // The access must lie from kNone to kOwner inclusive; digits only, so "-1" fails in
  // ReadUnsigned.
  if (!ReadUnsigned(access, &type) || type < FolderUser::kNone || type > FolderUser::kOwner)
    return call.Fail("'access' has invalid value.");
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail("Folder ID not found.");
  // Only a managed folder has users.
  std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
  // A folder without a users controller falls into the same "not found" failure as an unknown
  // user.
  std::shared_ptr<FolderUser> user = users ? users->FindUser(user_id) : nullptr;
  if (!user) return call.Fail("User ID not found for folder.");
  const std::shared_ptr<FolderUser>& own = users->GetOwnUser();
  // The caller's own user is matched by id bytes, and its access is never changed here.
  if (own && SameId(own->GetId(), user->GetId())) return call.Fail("Can not change permissions on your own identity.");
  // The value is whatever SetUserAccess reports.
  call.reply.set_bool("value", folder->SetUserAccess(user, static_cast<int>(type)));
  return 200;
}

uint16_t GetPendingRequests(ActionCall& call) {
  BencEntity* list = call.reply.set_list("value");
  for (const auto& request : SyncManager::Instance()->GetAccessRequests().GetRequests())
    if (request->undecided()) AccessRequestFields(*request, *list->list_append_dict());
  return 200;
}

// The fingerprint is base32-decoded before the lookup. The reply carries no result of the update,
// only the 200.
uint16_t SetRequestStatus(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  const char* fingerprint = call.Param("fingerprint");
  const char* status = call.Param("status");
  if (!fingerprint || !status) return call.Fail("'fingerprint' and 'status' parameters are required");
  uint64_t value = 0;
  // Decisions end at granting owner access: a higher one grants nothing known.
  if (!ReadUnsigned(status, &value) || value > FolderUser::kOwner) return call.Fail("incorrect 'status' parameter");
  SyncManager::Instance()->GetAccessRequests().UpdateRequestStatus(folder, base32_decode(fingerprint),
                                                                   static_cast<int32_t>(value));
  return 200;
}

uint16_t GetNotifications(ActionCall& call) {
  SyncManager::Instance()->GetEventNotifications().Serialize(call.reply);
  return 200;
}

uint16_t DeleteNotification(ActionCall& call) {
  const char* id = call.Param("id");
  if (!id) return call.Fail("Missing required parameter \"id\".");
  // 0 only when a notification with that id was there to dismiss.
  int code = SyncManager::Instance()->GetEventNotifications().MarkNotificationUsed(qstring(id));
  if (code != 0) {
    qstring message;
    get_error_message(message, code);
    call.reply.set_string_utf8("error", message.c_str());
  }
  return 200;
}

// Each bound is optional and keeps HistoryBounds' default when absent; one unparsable bound fails
// the whole call.
uint16_t History(ActionCall& call) {
  HistoryBounds bounds;
  const char* start = call.Param("start");
  if (start && !ParseDecimalParam(start, &bounds.start)) return call.Fail("'start' value is invalid");
  const char* length = call.Param("length");
  if (length && !ParseDecimalParam(length, &bounds.length)) return call.Fail("'length' value is invalid");
  const char* start_id = call.Param("startid");
  if (start_id && !ParseDecimalParam(start_id, &bounds.start_id)) return call.Fail("'startid' value is invalid");
  ListHistory(bounds, *call.reply.set_list("value"));
  return 200;
}

// Maps each action name the page sends to its handler.
const ActionRow kRows[] = {
    {"getnotifications", GetNotifications},
    {"deletenotification", DeleteNotification},
    {"history", History},
    {"getsynclink", GetSyncLink},
    {"parselink", ParseLink},
    {"addlink", AddLink},
    {"onlinkadded", OnLinkAdded},
    {"setuserpermission", SetUserPermission},
    {"getpendingrequests", GetPendingRequests},
    {"setrequeststatus", SetRequestStatus},
};

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const ActionRow> LinkActions() { return kRows; }
