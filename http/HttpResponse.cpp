// A one-shot answer built in memory (see HttpResponse.h).
#include "http/HttpResponse.h"

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/HttpConnection.h"
#include "net/network.h"

namespace {

// Only the eight codes named in the header get a phrase here; any other code yields null, which
// makes set_status refuse it unless the caller gave a reason.
const char* standard_reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return nullptr;
  }
}

}  // namespace

bool HttpResponse::bind(HttpConnection* connection, const char* header_after_cache_control) {
  // The flag is set even when the header text is null, so a second bind fails after any first one,
  // whatever it passed.
  if (connection_ || after_cache_control_set_) return false;
  connection_ = connection;
  after_cache_control_ = header_after_cache_control ? header_after_cache_control : "";
  after_cache_control_set_ = true;
  return true;
}

bool HttpResponse::set_status(int code, const char* reason) {
  if (!reason) reason = standard_reason(code);
  if (!reason) {
    qv_assert(false);
    return false;
  }
  status_ = code;
  reason_ = reason;
  return true;
}

void HttpResponse::send() {
  qv_assert(network_lock_held());
  if (!connection_) {
    qv_assert(false);
    return;
  }
  // The reason is still empty only when no set_status call succeeded; a status of 0 is then sent
  // as "000 Unknown".
  if (reason_.empty()) reason_ = standard_reason(status_) ? standard_reason(status_) : "Unknown";
  // Only a success carries its body.
  bool success = status_ >= 200 && status_ <= 299;
  // Any status outside 200 to 299, such as 404, sends "Content-Length: 0" and never writes the
  // stored body.
  size_t length = success ? body_.size() : 0;
  // The head goes out in this order: status line, the text after it, length, type,
  // "Cache-Control", the connection's frame headers, the bound text, "Connection: close", then the
  // blank line.
  qstring head =
      string_fmt("HTTP/1.1 %03u %s\r\n%sContent-Length: %u\r\nContent-Type: %s\r\nCache-Control: no-cache\r\n",
                 static_cast<unsigned>(status_), reason_, after_status_, static_cast<unsigned>(length),
                 content_type_.empty() ? "text/html; charset=UTF-8" : content_type_.c_str());
  head += HttpConnection::frame_headers();
  head += after_cache_control_;
  head += "Connection: close\r\n\r\n";
  // The connection is told to close before the head is written, which matches the "Connection:
  // close" line the head carries.
  connection_->close_after_answer();
  connection_->write_head(head);
  if (length) connection_->write(body_.data(), length);
  connection_->finish_response();
}
