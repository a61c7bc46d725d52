// The developer API's router: route tables built once from rows of (method,
// path template, handler), matched segment by segment against a request
// path. A segment in braces ("{fid}") matches any text and hands it to the
// handler as the parameter "#fid". Rows are tried in table order and a match
// never backtracks, so a literal row placed before a parameter row wins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class BencEntity;
class SyncApiConnection;

// Method indices: those of HttpMethod, and 7 ("ANY") for a node that does
// not end a route.
constexpr uint64_t kRouteAnyMethod = 7;

// A route's handler: (handler data, access kind of the request, parameters
// dictionary, answer content type out, answer text out, calling connection
// or null) -> HTTP status; -256 when the handler answers the connection
// itself, later. 0 is reserved for "no route".
using RouteHandler = int (*)(uint64_t data, int64_t access_kind, BencEntity& params, qstring& content_type,
                             qstring& answer, SyncApiConnection* connection);
constexpr int kRouteAnswersLater = -256;

struct RouteRecord {
  uint64_t method;
  const char* path;  // begins with "/"
  RouteHandler handler;
  uint64_t data;
};

struct RouteTable;

class Router {
 public:
  // Builds a table from the rows, in order, and appends it to the router's
  // tables.
  static RouteTable* Create(const RouteRecord* records, size_t count);
  // Removes the table from the router and frees it.
  static void Destroy(RouteTable* table);
  // Whether some table's prefix begins the path.
  static bool IsApiPath(const char* path);
  // Sets "##PATH" and "##METHOD" and runs the first route that matches: its
  // status, or 0 when no route answered.
  static int Dispatch(const char* path, uint64_t method, int64_t access_kind, BencEntity& params, qstring& content_type,
                      qstring& answer, SyncApiConnection* connection);
  // "GET", "HEAD", "" (OPTIONS), "DELETE", "POST", "PUT", "PATCH", "ANY";
  // "" above 7.
  static const char* MethodName(uint64_t method);
  // The common beginning of the table's paths ("/api/v2/").
  static const qstring& Prefix(const RouteTable* table);
};
