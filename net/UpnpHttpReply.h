// The reader of a router's HTTP reply, fed as the bytes come: the header
// section up to its empty line (taking "Content-Length", any case), then the
// body up to that length or, without one, until the router closes. A router
// is whoever answers on the local network, so everything is capped: a header
// section above 8 KiB, a length above 64 KiB or a body growing past 64 KiB
// ends the exchange, and only the body's first 16,383 bytes are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class UpnpHttpReply {
 public:
  static constexpr size_t kHeaderCap = 8192;
  static constexpr size_t kBodyCap = 65536;
  static constexpr size_t kBodyKept = 16383;

  enum State { kHeaders, kBody, kDone, kRefused };

  // Takes received bytes; answers the state after them.
  State Take(const char* bytes, size_t length);
  // The router closed the connection: a body without a length ends here;
  // anything else unfinished is refused.
  State Closed();

  State state() const { return state_; }
  // The body's first bytes (at most kBodyKept).
  const std::string& body() const { return body_; }
  // The announced length, -1 when none.
  int64_t content_length() const { return content_length_; }

 private:
  void HeaderLine(const std::string& line);

  State state_ = kHeaders;
  std::string header_;  // the header line being read
  size_t header_bytes_ = 0;
  int64_t content_length_ = -1;
  size_t body_bytes_ = 0;
  std::string body_;
};
