// The session token of the calling web connection: what a client sends
// back as "token" with every request that changes state.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "foundation/bencoding.h"
#include "http/SyncApiConnection.h"
#include "http/WebUISession.h"

int apiv2::getToken(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  // The desktop's script bridge has no web session to take a token from.
  if (!call.connection) return call.Error(2, "a token belongs to a web connection", 400);
  WebUISession* session = call.connection->find_session(true);
  if (!session) return call.Error(3, "no web session could be started", 500);
  qstring token = session->MakeToken();
  call.Data().set_string("token", token.data(), static_cast<int64_t>(token.size()));
  return call.Success();
}
