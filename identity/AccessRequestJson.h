// The fields every user interface shows of an access request: what is
// asked, when, from where, for which folder and by whom.
#pragma once

class AccessRequest;
class BencEntity;

// {"readwrite", "access_level", "time", "ip", "id" (only with a folder),
// "user_identity": {"username", "devicename", "fingerprint"}}. The address
// is shown without its port, so an IPv6 address stays whole; it is what the
// network or a push proxy said, not something any decision rests on.
void AccessRequestFields(const AccessRequest& request, BencEntity& out);
