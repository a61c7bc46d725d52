// The client's services: update check, shutdown, sync history, suggested
// folder path, events and the log.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "api/ApiShutdown.h"
#include "api/V2EventDispatcher.h"
#include "core/ApplicationControl.h"
#include "core/FolderPlacement.h"
#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/DebugLogReaders.h"
#include "http/LogDownload.h"
#include "http/Router.h"
#include "http/SyncApiConnection.h"
#include "http/SyncProcessApiEventsMessage.h"
#include "identity/MasterFolderController.h"
#include "reports/HistoryList.h"

namespace {

const char kNeedsConnection[] = "events function only available through a web connection.";

}  // namespace

int apiv2::postClientUpdate(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  // The answer is the same whether a check could start: without a
  // configured update server nothing is asked.
  CheckForUpdateNow();
  return call.Success(202);
}

int apiv2::postClientShutdown(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  // A web client gets its answer before the process goes.
  if (call.connection) {
    ApiShutdown::Arm();
  } else {
    TerminateApplication(0, "");
  }
  return call.Success(202);
}

int apiv2::getClientHistory(ApiCall& call) {
  if (int status = call.CheckParams({"length", "start", "startid"})) return status;
  uint64_t length = 0, start = 0, start_id = 0;
  call.ReadUInt64("length", &length);
  call.ReadUInt64("start", &start);
  call.ReadUInt64("startid", &start_id);
  if (call.status()) return call.status();
  // A bound past the largest time or id takes nothing; no length past that
  // is reachable either.
  auto bound = [](uint64_t v) { return static_cast<int64_t>(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : v); };
  ListHistory(HistoryBounds{bound(start), bound(start_id), bound(length)}, *call.Data().set_list("history"));
  return call.Success();
}

int apiv2::postClientSuggestedFolderPath(ApiCall& call) {
  if (int status = call.CheckParams({"foldername"})) return status;
  qstring name;
  call.ReadString("foldername", &name, true);
  if (call.status()) return call.status();
  // A folder name from the client becomes one path component below the
  // folders storage path, nothing else.
  if (!IsSingleFolderName(name)) {
    call.InvalidValue("foldername");
    return call.status();
  }
  qstring path;
  int32_t code = SuggestFolderPath(*SyncManager::Instance(), name, &path);
  if (code) return call.CoreError(code, 400);
  call.Data().set_string("path", path.data(), static_cast<int64_t>(path.size()));
  return call.Success(201);
}

int apiv2::getEvents(ApiCall& call) {
  if (!call.connection) return call.Error(2, kNeedsConnection, 400);
  if (int status = call.CheckParams({"id"})) return status;
  int64_t id = -1;
  call.ReadInt64("id", &id);
  if (call.status()) return call.status();
  BencEntity reply = call.reply;
  reply.set_dict("data")->set_list("events");
  V2EventDispatcher& dispatcher = V2EventDispatcher::Instance();
  int code = dispatcher.AddWaiter(call.connection, reply, id);
  if (code != 0) return call.CoreError(code, 400);
  // Events the client has not seen may be kept already.
  if (id != -1) SyncProcessApiEventsMessage::Post(&dispatcher);
  return kRouteAnswersLater;
}

int apiv2::getDebugLog(ApiCall& call) {
  if (!call.connection) return call.Error(2, kNeedsConnection, 400);
  send_log_download(call.connection);
  return kRouteAnswersLater;
}

int apiv2::getDebugLogJson(ApiCall& call) {
  // The caller is the web session when the request has one, else the
  // client's address; the interface's own calls share one position.
  qstring caller = "local";
  if (call.connection) {
    const qstring& guid = call.connection->request().session_guid;
    caller = guid.empty() ? string_fmt("address %a", call.connection->peer()) : string_fmt("session %s", guid);
  }
  BencEntity* lines = call.Data().set_list("lines");
  for (const qstring& line : DebugLogReaders::Instance().Read(caller)) lines->list_append_string(line.c_str());
  return call.Success();
}
