// Reading a request within the web port's bounds, and writing the answer
// (see HttpConnection.h).
#include "http/HttpConnection.h"

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/HttpConnectionSlots.h"
#include "http/HttpLimits.h"
#include "http/HttpStatus.h"
#include "http/ReverseHTTPConnection.h"
#include "net/network.h"

namespace {

constexpr size_t kMaxCallback = 64;

}  // namespace

HttpConnection::HttpConnection(const SockAddr& peer) : peer_(peer), last_active_ms_(get_milliseconds()) {
  peer_text_ = string_fmt("%a", peer);
  // Web requests are plain text of their own: no peer-protocol detection,
  // and the transfers' rate limits do not slow the interface down.
  set_detection_mode(DETECT_UNKNOWN);
  set_options(static_cast<uint8_t>(options() & ~kTcpRateLimited));
  // Not peer traffic, and never more than a few megabytes received by one
  // connection (a request is far smaller; bytes a client sends on while its
  // request is being served wait in memory).
  RateRecord& r = rate();
  r.flags = static_cast<uint8_t>((r.flags | kRateByteLimit) & ~(kRateConnectionTraffic | kRateWideArea));
  r.byte_limit = kHttpMaxReceived;
  NetworkLock lock;
  // The connection's own channel in the rate ticks' list. It has no limit
  // and the socket is not attached to it: a limit on the web port would
  // slow its owner's interface down.
  channel_.link();
  http_slots::enter(this);
}

HttpConnection::~HttpConnection() {
  NetworkLock lock;
  channel_.unlink();
  http_slots::leave(this);
}

int HttpConnection::open_count() {
  NetworkLock lock;
  return http_slots::open();
}

bool HttpConnection::may_give_way() const {
  // A request in its handler's hands (or parked for events) stays; an
  // answer that is only being sent out may go.
  return holds_socket() && hold_count() == 0 && (reading_ != kHandling || state() == kTcpClosed);
}

void HttpConnection::give_way() {
  qv_assert(network_lock_held());
  deadline_ms_ = 0;
  disconnect();
}

void HttpConnection::on_receive_activity() { last_active_ms_ = get_milliseconds(); }

bool HttpConnection::is_callback_name(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > kMaxCallback) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
    if (!ok) return false;
  }
  return true;
}

HttpConnection* HttpConnection::make_successor() { return new ReverseHTTPConnection(peer_); }

void HttpConnection::adopt(HttpConnection& source) {
  take_over(source);
  deadline_ms_ = source.deadline_ms_;
  head_started_ = source.head_started_;
  if (deadline_ms_) set_idle_countdown(1);
}

void HttpConnection::set_deadline(uint64_t ms) {
  deadline_ms_ = get_milliseconds() + ms;
  // Looked at on every second tick (see on_timeout).
  set_idle_countdown(1);
}

void HttpConnection::start_head_clock() {
  if (head_started_) return;
  head_started_ = true;
  set_deadline(kHttpHeadMs);
}

void HttpConnection::start_idle_clock() {
  head_started_ = false;
  set_deadline(kHttpIdleMs);
}

void HttpConnection::on_timeout() {
  if (!deadline_ms_) return;
  if (get_milliseconds() < deadline_ms_) {
    set_idle_countdown(1);
    return;
  }
  log_debug(0x20, "HTTP: IP %s: request timed out", peer_text());
  deadline_ms_ = 0;
  TcpSocket::on_timeout();
}

bool HttpConnection::on_data() {
  if (error()) {
    if (!detached_) {
      detached_ = true;
      on_detach(error());
    }
    disconnect();
    return false;
  }
  switch (reading_) {
    case kReadLine: return read_request_line();
    case kReadHeaders: return read_headers();
    case kReadBody: return read_body();
    case kHandling: return false;
  }
  return false;
}

bool HttpConnection::read_request_line() {
  for (;;) {
    size_t len = 0;
    const char* line = read_line(&len);
    if (!line) {
      if (consumable() > kHttpMaxRequestLine) {
        send_error_and_close(414);
      } else if (consumable()) {
        start_head_clock();
      }
      return false;
    }
    start_head_clock();
    if (len > kHttpMaxRequestLine) {
      send_error_and_close(414);
      return false;
    }
    // Blank lines between requests are tolerated.
    if (len == 0) continue;
    extra_headers_.clear();
    if (!request_.parse_request_line(line, len)) {
      refuse_head();
      return false;
    }
    header_bytes_ = 0;
    reading_ = kReadHeaders;
    return true;
  }
}

bool HttpConnection::read_headers() {
  for (;;) {
    size_t len = 0;
    const char* line = read_line(&len);
    if (!line) {
      if (consumable() > kHttpMaxRequestLine || header_bytes_ + consumable() > kHttpMaxHeaderBytes)
        send_error_and_close(431);
      return false;
    }
    header_bytes_ += len + 2;
    if (len > kHttpMaxRequestLine || header_bytes_ > kHttpMaxHeaderBytes) {
      send_error_and_close(431);
      return false;
    }
    if (len == 0) return end_of_head();
    if (!request_.parse_header(line, len, peer_text())) {
      refuse_head();
      return false;
    }
  }
}

void HttpConnection::refuse_head() {
  // The rest of the head and its body were not read: kept alive, they would
  // be taken as further requests. The connection ends with the answer.
  request_.close = true;
  send_invalid_request();
}

bool HttpConnection::end_of_head() {
  HttpRequest& r = request_;
  if (r.bad_content_length) {
    send_error_and_close(400);
    return false;
  }
  // A body this server cannot delimit would be read as further requests:
  // refused, and the connection ends so that none of it is.
  if (r.has_transfer_encoding || (r.has_body_method() && !r.has_content_length)) {
    send_error_and_close(411);
    return false;
  }
  if (r.content_length > kHttpMaxBody) {
    send_error_and_close(413);
    return false;
  }
  if (r.content_length > 0) {
    // The body grows with the bytes that come, not with the length a client
    // announces: a head alone never makes the server hold a megabyte.
    if (r.has_body_method()) r.body.clear();
    reading_ = kReadBody;
    head_started_ = false;
    start_head_clock();
    return true;
  }
  dispatch();
  return false;
}

bool HttpConnection::read_body() {
  HttpRequest& r = request_;
  // A body sent with a method that carries none is read and dropped.
  uint64_t want = r.content_length - (r.has_body_method() ? r.body.size() : 0);
  uint64_t n = std::min<uint64_t>(want, consumable());
  if (n == 0) return false;
  const uint8_t* bytes = read_bytes(static_cast<size_t>(n));
  if (r.has_body_method()) {
    r.body.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  } else {
    r.content_length -= n;
  }
  if (n < want) return true;
  dispatch();
  return false;
}

void HttpConnection::dispatch() {
  HttpRequest& r = request_;
  if (!r.has_body_method() && !r.body.empty()) r.boundary = "AaB03x";
  r.parse_multipart();
  reading_ = kHandling;
  deadline_ms_ = 0;
  head_started_ = false;
  set_idle_countdown(0);
  handle_request();
}

void HttpConnection::add_response_header(const char* line) { extra_headers_ += line; }

const char* HttpConnection::frame_headers() {
  // No page of another site may show the interface inside its own, where
  // the user's clicks could be steered onto its buttons.
  return "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
}

void HttpConnection::write_head(const qstring& head) {
  write(head.data(), head.size());
  // A HEAD request is answered as its GET would be, without the body.
  if (request_.method == kHttpHead) body_dropped_ = true;
}

void HttpConnection::write(const void* bytes, size_t len, bool raw, bool by_reference, IoBufferRelease release) {
  if (!body_dropped_) {
    TcpSocket::write(bytes, len, raw, by_reference, release);
    return;
  }
  if (!by_reference) return;
  IoBuffer dropped;
  dropped.data = static_cast<uint8_t*>(const_cast<void*>(bytes));
  if (release)
    release(&dropped);
  else
    delete[] dropped.data;
}

void HttpConnection::send_header(uint64_t content_length, int status, const char* content_type,
                                 const char* content_encoding, bool no_cache, bool keep_alive, const char* etag,
                                 bool auth_challenge) {
  if (!keep_alive) request_.close = true;
  qstring head = string_fmt("HTTP/1.1 %d %s\r\nConnection: %s\r\nContent-Length: %Lu\r\nContent-Type: %s\r\n", status,
                            http_reason_phrase(status), request_.close ? "close" : "keep-alive", content_length,
                            content_type ? content_type : "text/html");
  if (auth_challenge) head += "WWW-Authenticate: Basic realm=\"Corvenloft Sync\"\r\n";
  if (content_encoding) head += string_fmt("Content-Encoding: %s\r\n", content_encoding);
  if (etag) head += string_fmt("ETag: %s\r\n", etag);
  if (no_cache) head += "Cache-Control: no-cache\r\n";
  head += frame_headers();
  head += request_.echo_headers;
  head += extra_headers_;
  head += "\r\n";
  extra_headers_.clear();
  write_head(head);
}

void HttpConnection::send_invalid_request() {
  const char* callback = get_param("callback");
  if (callback && is_callback_name(callback)) {
    qstring body = string_fmt("%s('invalid request')", callback);
    add_response_header("X-Content-Type-Options: nosniff\r\n");
    send_header(body.size(), 200, "application/javascript", nullptr, false, true, nullptr, false);
    write(body.data(), body.size());
  } else {
    static const char kBody[] = "\r\ninvalid request";
    send_header(sizeof kBody - 1, 400, nullptr, nullptr, false, true, nullptr, false);
    write(kBody, sizeof kBody - 1);
  }
  finish_response();
}

void HttpConnection::send_redirect(const char* location) {
  request_.close = true;
  write_head(string_fmt(
      "HTTP/1.1 301 Moved Permanently\r\nConnection: close\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n", location));
  finish_response();
}

void HttpConnection::send_error_and_close(int status) {
  send_header(0, status, "text/plain", nullptr, false, false, nullptr, false);
  finish_response();
}

void HttpConnection::finish_response() {
  qv_assert(network_lock_held());
  body_dropped_ = false;
  if (state() == kTcpClosed) return;
  reading_ = kHandling;
  deadline_ms_ = 0;
  set_idle_countdown(0);
  if (request_.close || state() != kTcpConnected) {
    close_when_sent();
    flush_soon();
    return;
  }
  HttpConnection* next = make_successor();
  next->adopt(*this);
  next->start_idle_clock();
  next->flush_soon();
  // Emptied: destroyed at its next processing (also when the answer came
  // from outside this connection's own reading).
  mark_dirty();
}
