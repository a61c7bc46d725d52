// A one-shot answer built whole in memory (the log downloads): its status
// and reason, a header line after the status line and one after
// "Cache-Control", its content type and body. It always closes its
// connection once sent; an error status carries no body.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class HttpConnection;

class HttpResponse {
 public:
  HttpResponse() = default;

  // Back to an empty record.
  void init() { *this = HttpResponse(); }
  // The connection and the header text written after "Cache-Control"
  // (with its CR LF, or null); each may be set only once (false after).
  bool bind(HttpConnection* connection, const char* header_after_cache_control);
  // The status; a null reason takes the standard one of 200, 202, 400,
  // 401, 403, 404, 500 and 503. Another code without a reason is reported
  // and refused (false).
  bool set_status(int code, const char* reason);
  void set_body(qstring body) { body_ = std::move(body); }
  // The header text written right after the status line (with its CR LF).
  void set_header_after_status(const char* text) { after_status_ = text ? text : ""; }
  // Null: "text/html; charset=UTF-8".
  void set_content_type(const char* type) { content_type_ = type ? type : ""; }

  int status() const { return status_; }
  const qstring& reason() const { return reason_; }

  // Writes the answer on the bound connection and ends it there: the
  // connection closes once the answer is out (network lock held).
  void send();

 private:
  HttpConnection* connection_ = nullptr;
  int status_ = 0;
  qstring reason_;
  qstring body_;
  qstring after_status_;
  qstring after_cache_control_;
  bool after_cache_control_set_ = false;
  qstring content_type_;
};
