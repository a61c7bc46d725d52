// Reads one HTTP/1.x answer as its bytes arrive, in pieces of any size: the
// status line, the headers the client keeps, and the body as it is framed
// (a Content-Length, chunks, or everything until the server closes). Every
// length from the server is checked before use: lines, the head, a
// Content-Length, chunk sizes and the body as a whole have bounds, and what
// is beyond them fails the answer instead of being buffered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

struct HttpResponseHead {
  int status = 0;
  qstring status_text;
  int64_t content_length = -1;  // -1: not given
  bool chunked = false;
  bool gzip = false;
  qstring location;
  qstring content_type;
  qstring content_disposition;
  qstring last_modified;
  qstring set_cookie;        // the last "Set-Cookie" value
  int32_t retry_after = -1;  // seconds; -1: none (0 and texts that are no number count as none)
};

class HttpResponseReader {
 public:
  // Where the answer goes. Each returns false to stop reading (the reader
  // then takes no more bytes).
  class Sink {
   public:
    virtual ~Sink() = default;
    // The head is complete; the sink may set the body bound now.
    virtual bool OnHead(const HttpResponseHead& head) = 0;
    virtual bool OnBody(const uint8_t* bytes, size_t length) = 0;
    // The body is complete.
    virtual void OnEnd() = 0;
  };

  enum Failure : int {
    kNoFailure = 0,
    kMalformed,    // a status line, header, length or chunk that cannot be read or is too large
    kBadEncoding,  // a transfer encoding other than chunked
    kCutShort,     // the server closed before the answer was complete
  };

  static constexpr size_t kMaxLine = 8192;
  static constexpr size_t kMaxHead = 64 * 1024;

  explicit HttpResponseReader(Sink* sink) : sink_(sink) {}

  // Takes bytes; false once reading has ended (complete, failed or stopped
  // by the sink). Bytes after the end are not looked at.
  bool Take(const uint8_t* bytes, size_t length);
  // The server closed the connection: the end of a body that runs until
  // then, a failure anywhere else.
  void Closed();
  // Bodies (and Content-Lengths and chunks) above this many bytes fail the
  // answer; 0: no bound.
  void set_body_limit(uint64_t bytes) { body_limit_ = bytes; }

  bool done() const { return state_ == kDone; }
  bool ended() const { return state_ >= kDone; }
  Failure failure() const { return failure_; }
  const HttpResponseHead& head() const { return head_; }
  uint64_t body_received() const { return body_received_; }

 private:
  enum State : int {
    kStatusLine,
    kHeaders,
    kBody,         // a known number of bytes remains
    kBodyToClose,  // everything until the server closes
    kChunkSize,
    kChunkData,
    kChunkEnd,  // the line break after a chunk's data
    kTrailer,
    kDone,
    kFailed,
    kStopped,
  };

  // Collects one line; true when it is complete (in line_, without its
  // line break). Uses bytes from *p.
  bool TakeLine(const uint8_t** p, const uint8_t* end);
  bool StatusLine();
  bool HeaderLine();
  bool HeadComplete();
  bool ChunkSizeLine();
  bool Body(const uint8_t* bytes, size_t length);
  void End();
  void Fail(Failure failure);

  Sink* sink_;
  State state_ = kStatusLine;
  Failure failure_ = kNoFailure;
  HttpResponseHead head_;
  qstring line_;
  bool line_complete_ = false;
  size_t head_bytes_ = 0;
  uint64_t remaining_ = 0;
  uint64_t body_limit_ = 0;
  uint64_t body_received_ = 0;
};
