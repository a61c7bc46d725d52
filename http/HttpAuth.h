// Who a web-port request is: administrator, guest or nobody, from its HTTP
// Basic credentials against the stored web credential. While no credential
// is stored nobody gets in, except on a loopback listener when the
// configuration allows empty passwords. Failed log-ins are limited per
// address (LoginLimiter.h). Network lock held.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "http/HttpRequest.h"

// The kind the Basic credentials give (administrator, guest, or none).
int32_t http_check_basic_auth(const HttpRequest& request, const SockAddr& peer);
// The kind of a request: its credentials, or administrator without any when
// credential-free requests are allowed.
int32_t http_request_access(const HttpRequest& request, const SockAddr& peer);
// Whether a web credential is stored.
bool http_credential_stored();
// Whether requests without credentials are let in: no credential stored,
// empty passwords allowed, and the listener on a loopback address.
bool http_credential_free();
// The access mask of a kind.
uint64_t http_access_mask(int32_t kind);
