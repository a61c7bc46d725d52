// The frame around every version-2 handler, and the helpers handlers read
// parameters and write replies with (see ApiCall.h).
#include "api/ApiHandlerFrame.h"

#include <vector>

#include "api/ApiCall.h"
#include "api/ApiRouteTable.h"
#include "api/SyncDevApiV2.h"
#include "core/SyncManager.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/SyncApiCommon.h"
#include "runtime/CoreLock.h"

namespace {

// The category passed to log_debug for the dispatch line.
constexpr uint32_t kLogApi = 0x400;

// Copies a text parameter into the reply under another name. A missing parameter, or one for which
// get_bytes gives no bytes, leaves the reply without that key.
void copy_text(const BencEntity& params, const char* from, BencEntity& reply, const char* to) {
  size_t length = 0;
  const BencEntity* value = params.find(from);
  const char* bytes = value ? value->get_bytes(&length) : nullptr;
  if (bytes) SyncApiCommon::SetText(reply, to, bytes, length);
}

}  // namespace

// The router's handler data is the route row's address, cast back here. The frame locks the core,
// echoes path and method, and answers 503 while the manager is absent or not ready. Otherwise it
// runs the row's handler through an ApiCall, then turns the reply into JSON in answer.
int api_run_route(uint64_t data, int64_t access_kind, BencEntity& params, qstring& content_type, qstring& answer,
                  SyncApiConnection* connection) {
  const ApiRouteRow* row = reinterpret_cast<const ApiRouteRow*>(data);
  log_debug(kLogApi, "Dispatching %s", row->name);
  BencEntity reply;
  reply.init_dict();
  // The core lock is held from here until the return, across the handler and the JSON build, which
  // FindDisconnected's callers need.
  CoreLock lock;
  copy_text(params, "##PATH", reply, "path");
  copy_text(params, "##METHOD", reply, "method");
  int status;
  SyncManager* manager = SyncManager::ExistingInstance();
  if (!manager || !manager->IsReady()) {
    // Before anything of the request is looked at.
    reply.set_int("status", 1);
    reply.set_string("message", "The application is currently loading.");
    status = 503;
  } else {
    ApiCall call(params, reply, content_type, answer, access_kind, connection);
    status = row->handler(call);
    // In both cases the handler owns answer, so the JSON reply must not be written over it.
    if (status == kRouteAnswersLater || call.raw_answer) return status;
    if (status == 0) {
      // 0 would read as "no route" to the router.
      qv_assert(status != 0);
      call.Error(3, "unknown error", 500);
      status = 500;
    }
  }
  answer = SyncApiCommon::MakeJsonReply(reply, content_type);
  return status;
}

// The initializer list is copied into a vector for the pointer-and-count form. Only the first
// failure's status is kept in status_, so a later error cannot replace it.
int ApiCall::CheckParams(std::initializer_list<const char*> allowed) {
  std::vector<const char*> names(allowed);
  int status = SyncApiCommon::CheckParams(names.data(), names.size(), params, reply);
  if (status && !status_) status_ = status;
  return status;
}

// Returns the read's own result, so callers compare it with 0 (read); ReportParamError is what
// sets status_.
int ApiCall::report(const char* name, int answer, bool required) {
  SyncDevApiV2::ReportParamError(name, answer, required, &status_, reply);
  return answer;
}

int ApiCall::ReadBool(const char* name, bool* out, bool required) {
  return report(name, SyncApiCommon::GetBool(name, params, out), required);
}

int ApiCall::ReadString(const char* name, qstring* out, bool required) {
  return report(name, SyncApiCommon::GetString(name, params, out), required);
}

int ApiCall::ReadInt64(const char* name, int64_t* out, bool required) {
  return report(name, SyncApiCommon::GetInt64(name, params, out), required);
}

int ApiCall::ReadUInt64(const char* name, uint64_t* out, bool required) {
  return report(name, SyncApiCommon::GetUInt64(name, params, out), required);
}

// The first error wins: once status_ is set, a later invalid value adds nothing to the reply.
void ApiCall::InvalidValue(const char* name) {
  if (!status_) status_ = SyncApiCommon::InvalidValue(name, reply);
}

// Tells a "#fid" that cannot be read (reported as a missing "folderid") from one naming no running
// folder (reported as not found, with the given text).
SyncFolder* ApiCall::Folder() {
  qstring text;
  if (SyncApiCommon::GetString("#fid", params, &text) != kApiParamRead) {
    if (!status_) status_ = SyncApiCommon::MissingParam("folderid", reply);
    return nullptr;
  }
  uint64_t id = 0;
  SyncFolder* folder = SyncApiCommon::FindFolder(params, "#fid", nullptr, &id);
  if (!folder && !status_) status_ = SyncApiCommon::NotFound("id", "folder", text.c_str(), reply);
  return folder;
}

SyncFolder* ApiCall::FindFolder() const {
  uint64_t id = 0;
  return SyncApiCommon::FindFolder(params, "#fid", nullptr, &id);
}

BencEntity& ApiCall::Data() { return *reply.set_dict("data"); }

// Erasing first leaves a single status of 0, whatever an earlier step wrote there.
int ApiCall::Success(int http_status) {
  reply.erase("status");
  reply.set_int("status", 0);
  return http_status;
}

int ApiCall::Error(int code, const char* message, int http_status) {
  SyncApiCommon::MakeError(code, message, reply);
  return http_status;
}

int ApiCall::CoreError(int code, int http_status) {
  SyncApiCommon::MakeCoreError(code, reply);
  return http_status;
}

int ApiNotImplemented(ApiCall& call) { return call.Error(2, "This route is not implemented yet.", 501); }
