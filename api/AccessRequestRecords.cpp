// The access request record of the developer API (see AccessRequestRecords.h).
#include "api/AccessRequestRecords.h"

#include "api/FolderUserRecords.h"
#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "identity/AccessRequest.h"
#include "identity/FolderUsers.h"
#include "identity/UserIdentity.h"
#include "sync/SyncFolder.h"

void AccessRequestToJson(const AccessRequest& request, bool with_pending, BencEntity& out) {
  out.init_dict();
  if (with_pending) out.set_bool("pending", request.undecided());
  out.set_bool("readwrite", request.requested() == FolderUser::kReadWrite);
  out.set_int("access_level", request.requested());
  out.set_string("accesslevelname", AccessTypeName(request.requested()));
  out.set_int64("time", request.req_time());
  // "%a": IPv4 dotted, IPv6 bare; both without the port.
  out.set_string("ip", string_fmt("%a", request.addr()).c_str());
  if (request.folder()) out.set_string("id", string_fmt("%Lu", request.folder()->GetId()).c_str());
  BencEntity* user = out.set_dict("user_identity");
  const std::shared_ptr<UserIdentity>& identity = request.identity();
  user->set_string_utf8("username", identity ? identity->GetUserName().c_str() : "");
  user->set_string_utf8("devicename", "device");
  user->set_string("fingerprint", identity ? identity->GetId().c_str() : "");
}
