// The router's handler for every version-2 row: the frame (log line, core
// lock, loading check, JSON reply) around the row's own handler. The row
// (ApiRouteRow) is the route's handler data.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class BencEntity;
class SyncApiConnection;

int api_run_route(uint64_t data, int64_t access_kind, BencEntity& params, qstring& content_type, qstring& answer,
                  SyncApiConnection* connection);
