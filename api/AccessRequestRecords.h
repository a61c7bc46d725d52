// Access requests as the developer API's version-2 routes write them, in the
// device-wide list of undecided requests and in a folder's list.
#pragma once

#include <memory>

class AccessRequest;
class BencEntity;

// {"pending" (only with `with_pending`), "readwrite", "access_level",
// "accesslevelname", "time", "ip", "id" (only with a folder),
// "user_identity": {"username", "devicename", "fingerprint"}}. The address
// is shown without its port; it is what the network or a push proxy said,
// not something any decision rests on.
void AccessRequestToJson(const AccessRequest& request, bool with_pending, BencEntity& out);
