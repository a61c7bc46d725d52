// Which connection serves a web-port request, decided from its first bytes:
// the web interface, the developer API, or the connection that answers
// "invalid request". The chosen connection takes the socket over.
#pragma once

#include "foundation/SockAddr.h"

class HttpConnection;

// The connection for the request queued on `waiting` (at least 16 bytes),
// which has taken the socket over; null when none could be chosen yet.
// An "/api" request goes to the developer API's connection, which runs it
// through the route table the start registers.
HttpConnection* classify_http_connection(HttpConnection& waiting, const SockAddr& peer, bool restricted);
