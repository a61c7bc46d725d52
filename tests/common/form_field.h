// The form fields of an HTTP request that a test's stub server took: the
// clients' form POSTs to outside services, read back by name.
#pragma once

#include <string>

#include "foundation/codecs.h"

// The form field `name` of the request (head and body), URL-decoded;
// "<none>" when the request has no body or no such field.
inline std::string FormField(const std::string& request, const std::string& name) {
  size_t body = request.find("\r\n\r\n");
  if (body == std::string::npos) return "<none>";
  std::string form = "&" + request.substr(body + 4) + "&";
  size_t at = form.find("&" + name + "=");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 2;
  qstring value(form.substr(at, form.find('&', at) - at).c_str());
  url_decode_string(value);
  return value.c_str();
}
