// The version-2 route table's life between start-up and shutdown, and the
// parameter-error rule (see SyncDevApiV2.h).
#include "api/SyncDevApiV2.h"

#include <mutex>
#include <vector>

#include "api/ApiHandlerFrame.h"
#include "api/ApiRouteTable.h"
#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "http/Router.h"
#include "http/SyncApiCommon.h"

namespace {

// Guards g_table, so registering, unregistering and the check never interleave.
std::mutex g_mutex;
RouteTable* g_table = nullptr;

}  // namespace

bool SyncDevApiV2::RegisterRoutes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_table) return false;
  size_t count = 0;
  const ApiRouteRow* rows = api_route_rows(&count);
  std::vector<RouteRecord> records;
  records.reserve(count);
  for (size_t i = 0; i < count; i++)
    records.push_back({rows[i].method, rows[i].path, api_run_route, reinterpret_cast<uint64_t>(&rows[i])});
  // A failed Create leaves g_table null, so a later call can try again.
  g_table = Router::Create(records.data(), records.size());
  return g_table != nullptr;
}

bool SyncDevApiV2::UnregisterRoutes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_table) return false;
  Router::Destroy(g_table);
  g_table = nullptr;
  return true;
}

bool SyncDevApiV2::RoutesRegistered() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table != nullptr;
}

void SyncDevApiV2::ReportParamError(const char* name, int answer, bool required, int* status, BencEntity& reply) {
  // The first problem reported wins: later calls keep its status and its reply.
  if (*status) return;
  switch (answer) {
    case kApiParamRead: return;
    case kApiParamAbsent:
      if (required) *status = SyncApiCommon::MissingParam(name, reply);
      return;
    case kApiParamWrongType:
    case kApiParamBadText: *status = SyncApiCommon::InvalidValue(name, reply); return;
    default:
      // Any answer outside the known ones gets error 3, naming the parameter, with status 400.
      SyncApiCommon::MakeError(3, string_fmt("unknown error processing parameter '%s'", name).c_str(), reply);
      *status = 400;
      return;
  }
}
