// The version-2 route table's rows: method, path template, the handler's
// name (its log line) and the handler.
#pragma once

#include <cstddef>
#include <cstdint>

class ApiCall;

struct ApiRouteRow {
  uint64_t method;
  const char* path;
  const char* name;
  int (*handler)(ApiCall& call);
};

// The rows in their order.
const ApiRouteRow* api_route_rows(size_t* count);
