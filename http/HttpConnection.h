// The server side of one HTTP/1.1 request on a web-port socket: reads the
// request line, the headers and the body within the web port's bounds,
// hands the request to the subclass, and writes the answer. After a
// kept-alive answer the socket goes to a fresh waiting connection, so that
// every request is classified on its own. Network thread, network lock held.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "http/HttpRequest.h"
#include "net/BandwidthChannel.h"
#include "net/TcpSocket.h"

// Access kinds a request is given before it is served.
enum HttpAccessKind : int32_t {
  kHttpAccessNone = 0,
  kHttpAccessAdmin = 1,
  kHttpAccessGuest = 2,
  // A further level that the web interface trusts only from the local
  // network; no log-in of this server gives it.
  kHttpAccessPairing = 3,
  kHttpAccessSession = 6,
};

class HttpConnection : public TcpSocket {
 public:
  explicit HttpConnection(const SockAddr& peer);
  ~HttpConnection() override;

  bool on_data() override;
  void on_timeout() override;

  const HttpRequest& request() const { return request_; }
  const char* get_param(const char* name, size_t index = 0) const { return request_.get_param(name, index); }
  const SockAddr& peer() const { return peer_; }
  int32_t access_kind() const { return access_kind_; }
  uint64_t access_mask() const { return access_mask_; }
  void set_access(int32_t kind, uint64_t mask) {
    access_kind_ = kind;
    access_mask_ = mask;
  }

  // The response head. Null content type: "text/html"; null encoding and
  // ETag: no header. Without keep-alive the connection closes after the
  // answer.
  void send_header(uint64_t content_length, int status, const char* content_type, const char* content_encoding,
                   bool no_cache, bool keep_alive, const char* etag, bool auth_challenge);
  // A header line (with its "\r\n") for the next response head only.
  void add_response_header(const char* line);
  // The header lines every answer of the interface carries: no other site
  // may frame it.
  static const char* frame_headers();
  // Queues a whole response head; for a HEAD request the body written
  // after it, up to finish_response, is dropped.
  void write_head(const qstring& head);
  void write(const void* bytes, size_t len, bool raw = false, bool by_reference = false,
             IoBufferRelease release = nullptr) override;
  // 400 "invalid request" (as "text/html"), or its script-call form for a
  // well-formed "callback" parameter.
  void send_invalid_request();
  // The connection closes once the current answer is sent.
  void close_after_answer() { request_.close = true; }
  // 301 to `location`; the connection closes.
  void send_redirect(const char* location);
  // An empty answer with this status; the connection closes.
  void send_error_and_close(int status);
  // Ends the answer: the connection closes once it is sent, or the socket
  // goes to a fresh waiting connection.
  void finish_response();

  // A script function name fit to be echoed into a script answer.
  static bool is_callback_name(const char* name);
  // Open web-port connections of the process (those holding a socket).
  static int open_count();
  bool holds_socket() const { return fd() >= 0; }
  // When bytes last came (or the connection was made).
  uint64_t last_active_ms() const { return last_active_ms_; }
  // Whether the connection may be closed to make room for a new one: it
  // holds a socket and no request of it is being served.
  bool may_give_way() const;
  void give_way();
  void on_receive_activity() override;
  // Time limits: the head has begun (10 s to end it), or the connection is
  // idle (60 s).
  void start_head_clock();
  void start_idle_clock();

 protected:
  // Serves the parsed request: answers now (finish_response) or later
  // (the connection stays held until then).
  virtual void handle_request() = 0;
  // The socket failed or closed; called once.
  virtual void on_detach(int32_t) {}
  // The connection that waits for the next request on this socket.
  virtual HttpConnection* make_successor();

 public:
  // Takes over the socket of `source` with its bytes and time limits.
  void adopt(HttpConnection& source);

 protected:
  bool head_started() const { return head_started_; }
  const char* peer_text() const { return peer_text_.c_str(); }

 private:
  enum Reading : uint8_t { kReadLine, kReadHeaders, kReadBody, kHandling };

  bool read_request_line();
  bool read_headers();
  bool read_body();
  // The invalid-request answer to a head that was refused part-way.
  void refuse_head();
  bool end_of_head();
  void dispatch();
  void set_deadline(uint64_t ms);

  HttpRequest request_;
  BandwidthChannel channel_;
  SockAddr peer_;
  qstring peer_text_;
  qstring extra_headers_;
  int32_t access_kind_ = kHttpAccessNone;
  uint64_t access_mask_ = 0;
  Reading reading_ = kReadLine;
  size_t header_bytes_ = 0;
  uint64_t deadline_ms_ = 0;
  uint64_t last_active_ms_ = 0;
  bool head_started_ = false;
  bool detached_ = false;
  bool body_dropped_ = false;
};
