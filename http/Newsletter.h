// The newsletter subscription behind the interface's e-mail form: it
// remembers that an address was given and sends it, once and without
// waiting for an answer, to the update server's subscription address.
// Nothing is sent while no update server is configured or the network
// layer is not up.
#pragma once

#include "foundation/templates.h"

// The request's URL: "<update server>/subscribe.php?email=<Base64 of the
// address>&target=<target>", each value URL-escaped, and "&id=<client id>"
// while statistics may be sent. Empty without an update server.
qstring NewsletterUrl(const char* email, const char* target);
// Sets "is_email_set" (saved at once) and sends the request; true when a
// request went out.
bool SubscribeEmail(const char* email, const char* target);
// The "is_email_set" setting.
bool IsEmailSet();
