// The client's answer reader (see HttpResponseReader.h).
#include "net/HttpResponseReader.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// Up to 18 decimal digits and nothing else; -1 otherwise.
int64_t read_decimal(const char* text) {
  size_t n = strlen(text);
  if (n == 0 || n > 18) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

qstring trim_controls(const char* p, const char* end) {
  while (p < end && static_cast<unsigned char>(*p) <= 32) p++;
  while (end > p && static_cast<unsigned char>(end[-1]) <= 32) end--;
  return qstring(p, static_cast<size_t>(end - p));
}

}  // namespace

bool HttpResponseReader::TakeLine(const uint8_t** p, const uint8_t* end) {
  if (line_complete_) {
    line_.clear();
    line_complete_ = false;
  }
  const uint8_t* nl = static_cast<const uint8_t*>(memchr(*p, '\n', static_cast<size_t>(end - *p)));
  const uint8_t* stop = nl ? nl : end;
  size_t n = static_cast<size_t>(stop - *p);
  if (line_.size() + n > kMaxLine) {
    Fail(kMalformed);
    return false;
  }
  line_.append(reinterpret_cast<const char*>(*p), n);
  *p = nl ? nl + 1 : end;
  if (state_ == kStatusLine || state_ == kHeaders) {
    head_bytes_ += n + (nl ? 1 : 0);
    if (head_bytes_ > kMaxHead) {
      Fail(kMalformed);
      return false;
    }
  }
  if (!nl) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // A control byte other than a tab fails the answer: a NUL would cut the
  // line short where it is read as text, and a lone CR inside a value that
  // goes back out (a redirect's target, a cookie) would split the next
  // request's head into lines the server never sent.
  for (char c : line_) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
      Fail(kMalformed);
      return false;
    }
  }
  line_complete_ = true;
  return true;
}

bool HttpResponseReader::Take(const uint8_t* bytes, size_t length) {
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + length;
  while (!ended()) {
    switch (state_) {
      case kStatusLine:
      case kHeaders:
      case kChunkSize:
      case kChunkEnd:
      case kTrailer: {
        if (p == end) return true;
        if (!TakeLine(&p, end)) break;
        if (state_ == kStatusLine)
          StatusLine();
        else if (state_ == kHeaders)
          HeaderLine();
        else if (state_ == kChunkSize)
          ChunkSizeLine();
        else if (state_ == kChunkEnd)
          line_.empty() ? void(state_ = kChunkSize) : Fail(kMalformed);
        else if (line_.empty())
          End();
        break;
      }
      case kBody:
      case kBodyToClose:
      case kChunkData: {
        if (p == end) return true;
        size_t n = static_cast<size_t>(end - p);
        if (state_ != kBodyToClose && n > remaining_) n = static_cast<size_t>(remaining_);
        const uint8_t* piece = p;
        p += n;
        if (state_ != kBodyToClose) remaining_ -= n;
        if (!Body(piece, n)) break;
        if (state_ == kBody && remaining_ == 0) End();
        if (state_ == kChunkData && remaining_ == 0) state_ = kChunkEnd;
        break;
      }
      default: break;
    }
  }
  return false;
}

void HttpResponseReader::Closed() {
  if (state_ == kBodyToClose) {
    End();
    return;
  }
  if (!ended()) Fail(kCutShort);
}

bool HttpResponseReader::StatusLine() {
  // "HTTP/1.x", one space, a three-digit code from 100, and the reason
  // (which may be empty).
  const char* s = line_.c_str();
  if (strncmp(s, "HTTP/1.", 7) != 0) return Fail(kMalformed), false;
  const char* sp = strchr(s, ' ');
  if (!sp) return Fail(kMalformed), false;
  const char* code = sp + 1;
  size_t digits = 0;
  while (isdigit(static_cast<unsigned char>(code[digits]))) digits++;
  if (digits != 3 || (code[3] != 0 && code[3] != ' ')) return Fail(kMalformed), false;
  head_ = HttpResponseHead();
  head_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (head_.status < 100) return Fail(kMalformed), false;
  const char* reason = code[3] ? code + 4 : code + 3;
  head_.status_text = trim_controls(reason, s + line_.size());
  if (head_.status_text.empty()) head_.status_text = "Internal Server Error";
  state_ = kHeaders;
  return true;
}

bool HttpResponseReader::HeaderLine() {
  if (line_.empty()) return HeadComplete();
  const char* s = line_.c_str();
  const char* colon = strchr(s, ':');
  if (!colon) return true;  // a line without ":" is passed over
  qstring name(s, static_cast<size_t>(colon - s));
  qstring value = trim_controls(colon + 1, s + line_.size());
  const char* n = name.c_str();
  if (strcasecmp(n, "Content-Length") == 0) {
    head_.content_length = read_decimal(value.c_str());
    if (head_.content_length < 0) return Fail(kMalformed), false;
  } else if (strcasecmp(n, "Transfer-Encoding") == 0) {
    if (strcasecmp(value.c_str(), "chunked") != 0) return Fail(kBadEncoding), false;
    head_.chunked = true;
  } else if (strcasecmp(n, "Content-Encoding") == 0) {
    head_.gzip = strcasecmp(value.c_str(), "gzip") == 0;
  } else if (strcasecmp(n, "Location") == 0) {
    head_.location = value;
  } else if (strcasecmp(n, "Content-Type") == 0) {
    head_.content_type = value;
  } else if (strcasecmp(n, "Content-Disposition") == 0) {
    head_.content_disposition = value;
  } else if (strcasecmp(n, "Last-Modified") == 0) {
    head_.last_modified = value;
  } else if (strcasecmp(n, "Set-Cookie") == 0) {
    head_.set_cookie = value;
  } else if (strcasecmp(n, "Retry-After") == 0) {
    // Seconds only; 0 or anything else counts as no Retry-After, so that a
    // request never waits without a timer. The wait fits the socket's timer.
    int64_t v = read_decimal(value.c_str());
    head_.retry_after = v <= 0 ? -1 : static_cast<int32_t>(v > 65535 ? 65535 : v);
  }
  return true;
}

bool HttpResponseReader::HeadComplete() {
  // An interim answer (100 Continue and the like) is followed by the real one.
  if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
    state_ = kStatusLine;
    head_bytes_ = 0;
    return true;
  }
  state_ = kStopped;
  if (!sink_->OnHead(head_)) return false;
  state_ = kHeaders;  // still reading, until the framing is chosen
  bool no_body = head_.status == 204 || head_.status == 304;
  if (head_.chunked) {
    state_ = kChunkSize;
  } else if (no_body || head_.content_length == 0) {
    End();
  } else if (head_.content_length > 0) {
    if (body_limit_ && static_cast<uint64_t>(head_.content_length) > body_limit_) return Fail(kMalformed), false;
    remaining_ = static_cast<uint64_t>(head_.content_length);
    state_ = kBody;
  } else {
    state_ = kBodyToClose;
  }
  return true;
}

bool HttpResponseReader::ChunkSizeLine() {
  // Hexadecimal digits, then optionally blanks and ";" extensions. At most
  // 15 digits, so that the value cannot overflow.
  const char* s = line_.c_str();
  size_t digits = 0;
  uint64_t size = 0;
  while (isxdigit(static_cast<unsigned char>(s[digits]))) {
    char c = s[digits];
    size = size * 16 + static_cast<uint64_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits > 15) return Fail(kMalformed), false;
  }
  const char* rest = s + digits;
  while (*rest == ' ' || *rest == '\t') rest++;
  if (digits == 0 || (*rest && *rest != ';')) return Fail(kMalformed), false;
  if (size == 0) {
    state_ = kTrailer;
    return true;
  }
  if (body_limit_ && (size > body_limit_ || body_received_ + size > body_limit_)) return Fail(kMalformed), false;
  remaining_ = size;
  state_ = kChunkData;
  return true;
}

bool HttpResponseReader::Body(const uint8_t* bytes, size_t length) {
  body_received_ += length;
  if (body_limit_ && body_received_ > body_limit_) return Fail(kMalformed), false;
  if (length && !sink_->OnBody(bytes, length)) {
    if (!ended()) state_ = kStopped;
    return false;
  }
  return true;
}

void HttpResponseReader::End() {
  state_ = kDone;
  sink_->OnEnd();
}

void HttpResponseReader::Fail(Failure failure) {
  if (ended()) return;
  state_ = kFailed;
  failure_ = failure;
}
