// Which connection serves a web-port request, decided from its first bytes:
// the web interface, the developer API, or the connection that answers
// "invalid request". The chosen connection takes the socket over.
#pragma once

#include "foundation/SockAddr.h"

class HttpConnection;

// The connection for the request queued on `waiting` (at least 16 bytes),
// which has taken the socket over; null when none could be chosen yet.
HttpConnection* classify_http_connection(HttpConnection& waiting, const SockAddr& peer, bool restricted);

// The developer API's connections, made by the layer above that serves it.
// Until one is registered an API request is authenticated and then answered
// "invalid request".
using HttpApiConnectionMaker = HttpConnection* (*)(const SockAddr& peer);
void http_set_api_connection_maker(HttpApiConnectionMaker maker);
HttpApiConnectionMaker http_api_connection_maker();
