// The version-1 method table of the developer API ("/api?method=..."), as
// the request frame sees it: the start-up wiring installs the table of the
// layer that implements the methods; until then every method is unknown.
#pragma once

#include "foundation/templates.h"

class BencEntity;

struct ApiV1Methods {
  // Runs the method: 0 with the reply's JSON text, or a result code (1 no
  // such method, 2 a required parameter is missing, 3 an invalid parameter).
  int (*call)(const char* method, BencEntity& params, qstring& reply) = nullptr;
  // Whether the method changes state: it then needs the session token
  // whatever the HTTP method.
  bool (*changes_state)(const char* method) = nullptr;
};

void set_api_v1_methods(const ApiV1Methods& methods);
ApiV1Methods api_v1_methods();
// The error text of a result code for the method.
qstring api_v1_error_text(int code, const char* method);
