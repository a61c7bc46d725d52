// The access request record of the developer API (see AccessRequestRecords.h).
#include "api/AccessRequestRecords.h"

#include "api/FolderUserRecords.h"
#include "foundation/bencoding.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestJson.h"

void AccessRequestToJson(const AccessRequest& request, bool with_pending, BencEntity& out) {
  out.init_dict();
  AccessRequestFields(request, out);
  if (with_pending) out.set_bool("pending", request.undecided());
  out.set_string("accesslevelname", AccessTypeName(request.requested()));
}
