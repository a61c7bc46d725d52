// The parameters of a developer-API request, gathered into one dictionary in
// a fixed order: a JSON object or urlencoded form body, then the multipart
// fields, then the query (a name given once in the query replaces a body
// parameter of that name).
#pragma once

class BencEntity;
struct HttpRequest;

// Fills `params` (made a dictionary) from the request. A body that does not
// parse, or JSON whose top level is not an object, gives no parameters; the
// log line names the method, the path and the body's length, never its
// bytes.
void api_collect_params(const HttpRequest& request, BencEntity& params);
