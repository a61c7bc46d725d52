// A router's HTTP replies, fed in pieces as they come from the network
// (the first byte sets the piece size), then the description and SOAP scans
// of the body. The reader never keeps more than its caps, whatever the
// headers announce, and the scans stay inside the body.
// fuzz-max-len: 70000
// fuzz-runs: 200000
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/UpnpHttpReply.h"
#include "net/UpnpReplies.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = static_cast<size_t>(data[0]) * 64 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  UpnpHttpReply reply;
  UpnpHttpReply::State state = reply.state();
  for (size_t at = 0; at < length && (state == UpnpHttpReply::kHeaders || state == UpnpHttpReply::kBody); at += piece)
    state = reply.Take(bytes + at, std::min(piece, length - at));
  if (state == UpnpHttpReply::kHeaders || state == UpnpHttpReply::kBody) state = reply.Closed();
  CHECK(state == UpnpHttpReply::kDone || state == UpnpHttpReply::kRefused);
  CHECK(reply.body().size() <= UpnpHttpReply::kBodyKept);
  CHECK(reply.content_length() <= static_cast<int64_t>(UpnpHttpReply::kBodyCap));
  // The body as a description and as a SOAP answer; with no reply, the raw
  // bytes themselves.
  std::string body = state == UpnpHttpReply::kDone ? reply.body() : std::string(bytes, std::min(length, size_t{16383}));
  UpnpDescription d;
  bool found = upnp_scan_description(body.data(), body.size(), &d);
  CHECK(found == d.found);
  CHECK(d.friendly_name.size() <= 127 && d.control_url.size() <= 127);
  UpnpSoapReply soap;
  upnp_scan_soap(body.data(), body.size(), &soap);
  CHECK(soap.error_code >= -1);
  CHECK(soap.external_ip_text.size() <= 29);
  return 0;
}
