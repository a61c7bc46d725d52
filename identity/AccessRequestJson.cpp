// An access request's shown fields (see AccessRequestJson.h).
#include "identity/AccessRequestJson.h"

#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "identity/AccessRequest.h"
#include "identity/FolderUsers.h"
#include "identity/UserIdentity.h"
#include "sync/SyncFolder.h"

void AccessRequestFields(const AccessRequest& request, BencEntity& out) {
  if (!out.is_dict()) out.init_dict();
  // "readwrite" is true only when the requested level equals FolderUser::kReadWrite, and any other
  // level gives false. "access_level" carries the exact number.
  out.set_bool("readwrite", request.requested() == FolderUser::kReadWrite);
  out.set_int("access_level", request.requested());
  out.set_int64("time", request.req_time());
  // "%a": IPv4 dotted, IPv6 bare; both without the port.
  out.set_string("ip", string_fmt("%a", request.addr()).c_str());
  if (request.folder()) out.set_string("id", string_fmt("%Lu", request.folder()->GetId()).c_str());
  BencEntity* user = out.set_dict("user_identity");
  const std::shared_ptr<UserIdentity>& identity = request.identity();
  // Without an identity, username and fingerprint are empty strings. devicename is always the
  // fixed text "device".
  user->set_string_utf8("username", identity ? identity->GetUserName().c_str() : "");
  user->set_string_utf8("devicename", "device");
  user->set_string("fingerprint", identity ? identity->GetId().c_str() : "");
}
