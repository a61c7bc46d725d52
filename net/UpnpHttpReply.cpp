// The router's HTTP reply, capped (see UpnpHttpReply.h).
#include "net/UpnpHttpReply.h"

#include <strings.h>

#include <algorithm>

// Only a Content-Length line is used, and one optional space after the colon is skipped. Digits
// are read up to the first non-digit, and the reply is refused as soon as the value passes
// kBodyCap. For "content-length: 70000" the value runs 7, 70, 700, 7000, 70000 and is refused at
// the fifth digit. A line without digits leaves the length unset.
void UpnpHttpReply::HeaderLine(const std::string& line) {
  static const char kLength[] = "content-length:";
  const size_t key = sizeof kLength - 1;
  if (line.size() < key || strncasecmp(line.c_str(), kLength, key) != 0) return;
  size_t at = key;
  if (at < line.size() && line[at] == ' ') at++;
  int64_t value = 0;
  size_t digits = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; at++, digits++) {
    value = value * 10 + (line[at] - '0');
    if (value > static_cast<int64_t>(kBodyCap)) {
      state_ = kRefused;
      return;
    }
  }
  if (digits) content_length_ = value;
}

// Every header byte counts against kHeaderCap, CR and LF included. CRs are dropped, each LF ends a
// line, and an empty line ends the header section.
UpnpHttpReply::State UpnpHttpReply::Take(const char* bytes, size_t length) {
  size_t at = 0;
  while (state_ == kHeaders && at < length) {
    if (++header_bytes_ > kHeaderCap) return state_ = kRefused;
    char c = bytes[at++];
    if (c != '\n') {
      if (c != '\r') header_ += c;
      continue;
    }
    if (header_.empty()) {
      // A Content-Length of 0 finishes at the end of the headers. A missing length (-1) reads the
      // body until Closed.
      state_ = content_length_ == 0 ? kDone : kBody;
    } else {
      HeaderLine(header_);
      header_.clear();
    }
  }
  if (state_ != kBody) return state_;
  size_t n = length - at;
  // Bytes past the announced length are ignored. With a length of 10, 4 bytes read and 20
  // arriving, n becomes 6 and the state turns kDone.
  if (content_length_ >= 0 && n > static_cast<size_t>(content_length_) - body_bytes_)
    n = static_cast<size_t>(content_length_) - body_bytes_;
  if (body_bytes_ + n > kBodyCap) return state_ = kRefused;
  // Only the first kBodyKept bytes are stored, but every byte counts toward kBodyCap.
  if (body_.size() < kBodyKept) body_.append(bytes + at, std::min(n, kBodyKept - body_.size()));
  body_bytes_ += n;
  if (content_length_ >= 0 && body_bytes_ == static_cast<size_t>(content_length_)) state_ = kDone;
  return state_;
}

UpnpHttpReply::State UpnpHttpReply::Closed() {
  if (state_ == kBody && content_length_ < 0) state_ = kDone;
  if (state_ != kDone) state_ = kRefused;
  return state_;
}
