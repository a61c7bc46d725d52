// Calls of API handlers straight from a test, as the frame makes them: the
// parameters as texts, the core lock held, the reply read back as text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/ApiCall.h"
#include "api/ApiV1Handlers.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"

using RouteParams = std::vector<std::pair<const char*, std::string>>;

inline BencEntity RouteParamDict(const RouteParams& params) {
  BencEntity p;
  p.init_dict();
  for (const auto& [name, value] : params) p.set_string(name, value.c_str());
  return p;
}

// A version-2 route: the HTTP status, and the reply as JSON.
inline int CallV2(int (*route)(ApiCall&), const RouteParams& params, std::string* json) {
  BencEntity p = RouteParamDict(params), reply;
  reply.init_dict();
  qstring content_type, answer;
  ApiCall call(p, reply, content_type, answer, 0, nullptr);
  CoreLock lock;
  int status = route(call);
  *json = reply.to_json_string().c_str();
  return status;
}

// A version-1 method: the reply text (and the method's result code).
inline std::string CallV1(apiv1::Method method, const RouteParams& params, int* code = nullptr) {
  BencEntity p = RouteParamDict(params);
  qstring reply;
  CoreLock lock;
  int result = method(p, reply);
  if (code) *code = result;
  return reply.c_str();
}
