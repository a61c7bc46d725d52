// The HTTP client's request (see HttpClientConnection.h).
#include "net/HttpClientConnection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/HTTPSEncryptHandler.h"
#include "foundation/FileUtil.h"
#include "foundation/Inflate.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "foundation/sysutil.h"
#include "net/DnsResolver.h"
#include "net/NetworkConfig.h"
#include "net/ProxyClient.h"
#include "net/network.h"
#include "platform/Localize.h"

namespace {

// The user-visible failure texts: the English forms of the interface's
// numbered texts, so that a language file translates them. A translation
// that is empty never replaces one: a failure always carries a text.
const char* ui(const char* english) {
  const char* t = LocalizeString(english);
  // A null or empty translation falls back to the English text.
  return t && *t ? t : english;
}

constexpr const char kTextRedirectInvalid[] = "Invalid redirect (%S)";
constexpr const char kTextMalformed[] = "invalid http reply";
constexpr const char kTextEncoding[] = "invalid transfer encoding";
constexpr const char kTextInvalidUrl[] = "invalid URL";
constexpr const char kTextCreateFile[] = "can't open file";
constexpr const char kTextGzip[] = "can't unzip";
constexpr const char kTextWriteFile[] = "unable to write to file";
constexpr const char kTextRedirects[] = "Too many redirects (%S)";
constexpr const char kTextTls[] = "The secure connection to the server failed";

// The code of a request refused because host names must go through the proxy.
constexpr int32_t kErrAccess = 13;
constexpr int kKeepAliveSeconds = 60;
constexpr uint64_t kReadPiece = 64 * 1024;

const char* kDefaultUserAgent = "QVWebClient/2370";
constexpr int kVersionNumber = 33751047;

// The host as a name or numeric address, without an IPv6 literal's brackets.
qstring bare_host(const qstring& host) {
  // "[::1]" becomes "::1"; a host without both brackets, or a lone "[", is returned as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return qstring(host.c_str() + 1, host.size() - 2);
  return host;
}

}  // namespace

HttpClientConnection::HttpClientConnection(bool tls_insecure) : tls_insecure_(tls_insecure) {
  set_detection_mode(DETECT_UNKNOWN);
  remote_ = SockAddr::any();
}

HttpClientConnection::~HttpClientConnection() {
  dns_cancel_requests(this);
  CloseOutput();
}

bool HttpClientConnection::SetURL(const char* url) {
  // The head and collected body of any earlier reply are dropped, so a redirect starts clean;
  // params_ and body_ are kept for the next request.
  head_ = HttpResponseHead();
  collected_.clear();
  target_ = ParsedURL(url);
  // Only http and https are spoken here.
  if (target_.valid && target_.scheme != "http" && !target_.https) target_.valid = false;
  if (!target_.valid) return false;
  step_ = kStepStart;
  remote_ = SockAddr::any();
  // Only the port is known now; Route fills in the address.
  remote_.port = target_.port;
  // The TLS handler is made per target, with an IPv6 literal's brackets stripped from the name it
  // is given.
  if (target_.https)
    set_encryption_handler(HTTPSEncryptHandler::Create(bare_host(target_.host).c_str(), tls_insecure_));
  else
    set_encryption_handler(nullptr);
  return true;
}

bool HttpClientConnection::add_param(const char* name, const char* value) {
  // Form parameters and a raw body exclude each other; mixing them asserts and returns false.
  if (!body_.empty()) {
    qv_assert(body_.empty());
    return false;
  }
  params_.emplace_back(qstring(name), qstring(value));
  return true;
}

bool HttpClientConnection::SetBody(const void* bytes, size_t length) {
  if (!params_.empty()) {
    qv_assert(params_.empty());
    return false;
  }
  // A zero length with non-null bytes means a NUL-terminated text: SetBody("abc", 0) stores 3
  // bytes.
  if (length == 0 && bytes) length = strlen(static_cast<const char*>(bytes));
  body_.clear();
  if (bytes && length) body_.append(static_cast<const uint8_t*>(bytes), static_cast<int64_t>(length));
  return true;
}

void HttpClientConnection::Configure(const DownloadURLData& r, void* user, URLResponseCallback callback,
                                     bool buffered) {
  user_ = user;
  callback_ = callback;
  data_ = r.data;
  progress_ = r.progress;
  output_path_ = r.output_path;
  allow_magnet_ = r.allow_magnet_redirects;
  cookie_ = r.cookie;
  if_modified_since_ = r.if_modified_since;
  user_agent_ = r.user_agent;
  honour_retry_after_ = r.honour_retry_after;
  resolve_retries_ = r.resolve_retries;
  // Only the low byte counts and 0 becomes 1: 300 gives 44, 256 gives 0 and so 1. on_timeout
  // counts this down.
  idle_timeout_ = static_cast<uint8_t>(r.idle_timeout & 0xFF);
  if (idle_timeout_ == 0) idle_timeout_ = 1;
  idle_left_ = idle_timeout_;
  buffered_ = buffered;
  raw_ = r.raw_request_flag;
  raw_request_ = r.raw_request;
  // The body is ignored, through SetBody's check, when parameters were added before Configure.
  if (!r.body.empty()) SetBody(r.body.begin(), static_cast<size_t>(r.body.size()));
}

// Marks the socket active and flushes it so that on_data runs kStepStart.
void HttpClientConnection::Begin() {
  add_flags(kSockActive);
  set_idle_countdown(1);
  flush_soon();
}

bool HttpClientConnection::Restart(URLResponseCallback callback, URLDataCallback data, uint64_t range_start,
                                   uint64_t range_end) {
  callback_ = callback;
  data_ = data;
  range_start_ = range_start;
  range_end_ = range_end;
  completed_ = false;
  // The target, including any redirect already followed, is kept; only the callbacks, range and
  // socket state start over.
  StartOver(0);
  return true;
}

bool HttpClientConnection::AddBandwidthChannel(BandwidthChannel* channel, bool charge) {
  qv_assert(network_lock_held());
  // False when the channel is null or the rate refuses it; charge also makes the rate charge its
  // channels.
  if (!channel || !rate().add_channel(channel)) return false;
  if (charge) rate().flags |= kRateChargesChannels;
  return true;
}

void HttpClientConnection::Abort() {
  // The channels are let go at once, not when the socket is destroyed.
  rate().remove_all_channels();
  // With no callback, Deliver frees any body and reports nothing.
  user_ = nullptr;
  callback_ = nullptr;
  data_ = nullptr;
  progress_ = nullptr;
  CloseOutput();
  aborted_ = true;
  // completed_ makes on_data, on_timeout and any later Finish report nothing more.
  completed_ = true;
  step_ = kStepDone;
  set_idle_countdown(0);
  if (state() != kTcpClosed) disconnect();
}

void HttpClientConnection::CloseOutput() { close_fd(&output_fd_); }

// ---------------------------------------------------------------------------
// The steps

bool HttpClientConnection::on_data() {
  if (completed_) return false;
  // Steps run Start, Route, Connect, then Proxy when tunnelling, Send and Receive; kStepWaiting
  // holds until on_timeout sets kStepStart again. Each step returns whether on_data should be
  // called again.
  switch (step_) {
    case kStepStart:
      if (!target_.valid) {
        Finish(ui(kTextInvalidUrl), 0);
        return false;
      }
      step_ = kStepRoute;
      return Route();
    case kStepConnect:
      // The connect reports through the socket's events from here.
      ConnectTarget();
      return false;
    case kStepSend: return Send();
    case kStepProxy: return ProxyStep();
    case kStepReceive: return Receive();
    default: return false;
  }
}

bool HttpClientConnection::Route() {
  set_idle_countdown(1);
  const NetworkConfig& c = network_config();
  // Plain http through an HTTP proxy sends the whole URL to the proxy; https through it is
  // tunnelled in ConnectTarget.
  via_http_proxy_ = c.proxy_type == kProxyHttp && !target_.https;
  step_ = kStepConnect;
  if (via_http_proxy_) return true;
  qstring host = bare_host(target_.host);
  bool numeric = false;
  SockAddr a = SockAddr::parse(host.c_str(), &numeric);
  // A numeric host needs no lookup.
  if (numeric) {
    remote_ = a;
    remote_.port = target_.port;
    return true;
  }
  // A proxy that resolves names is given the name.
  if (c.proxy_type != kProxyNone && c.proxy_resolve) {
    remote_ = SockAddr::any();
    remote_.port = target_.port;
    return true;
  }
  // With a proxy that must not get local lookups, a name ends the request with kErrAccess.
  if (c.proxy_type != kProxyNone && c.no_local_dns) {
    Finish(nullptr, kErrAccess);
    return false;
  }
  // A host text the check rejects ends with kErrNameNotResolved before any lookup.
  if (!proxy_host_text_ok(host.c_str())) {
    Finish(nullptr, kErrNameNotResolved);
    return false;
  }
  // The step goes back to Route while the lookup runs; OnResolved moves it to Connect.
  step_ = kStepRoute;
  resolved_by_us_ = true;
  set_state(kTcpResolving);
  dns_resolve_async(host.c_str(), target_.port, 0, this, 0, &HttpClientConnection::OnResolved);
  // A cached answer has come already.
  return state() != kTcpResolving;
}

void HttpClientConnection::OnResolved(void* owner, uint64_t, int32_t error, const char*, const SockAddr& address,
                                      uint32_t) {
  auto* s = static_cast<HttpClientConnection*>(owner);
  qv_assert(network_lock_held());
  // Late answers are ignored: after a StartOver or Finish the socket is no longer resolving.
  if (s->state() != kTcpResolving || s->completed_) return;
  s->set_state(kTcpIdle);
  if (error) {
    // With resolve_retries_ at 2, two failed lookups each wait three countdown ticks in
    // kStepWaiting and start over; the third failure ends the request.
    if (s->resolve_retries_ <= 0) {
      s->Finish(nullptr, kErrNameNotResolved);
      return;
    }
    s->resolve_retries_--;
    s->step_ = kStepWaiting;
    s->set_idle_countdown(3);
    return;
  }
  // The any address or a zero port counts as a failed lookup.
  if (address.is_unspecified() || s->target_.port == 0) {
    s->Finish(nullptr, kErrNameNotResolved);
    return;
  }
  s->resolved_addr_ = address;
  s->remote_ = address;
  s->remote_.port = s->target_.port;
  s->step_ = kStepConnect;
  // Marks the socket dirty so that on_data runs again and connects.
  s->mark_dirty();
}

void HttpClientConnection::ConnectTarget() {
  const NetworkConfig& c = network_config();
  if (via_http_proxy_) {
    step_ = kStepSend;
    connect_host(c.proxy_host.c_str(), static_cast<uint16_t>(c.proxy_port));
    return;
  }
  if (c.proxy_type != kProxyNone) {
    // SOCKS and CONNECT proxies, and https through a plain HTTP proxy,
    // carry a tunnel to the target; TLS starts once it stands.
    proxy_step_ = c.proxy_type == kProxyHttp ? kProxyHttpConnect - 1 : c.proxy_type - 1;
    step_ = kStepProxy;
    // The TLS handler is held back during the plain proxy handshake; ProxyStep installs it again
    // at kProxyReady.
    park_handler();
    connect_host(c.proxy_host.c_str(), static_cast<uint16_t>(c.proxy_port));
    return;
  }
  step_ = kStepSend;
  // A name's other addresses are tried when a connect fails (the socket's
  // own fallback).
  if (resolved_by_us_)
    connect_resolved(bare_host(target_.host).c_str(), resolved_addr_, target_.port, network_config().bind_address.port);
  else
    connect(remote_);
}

void HttpClientConnection::on_connect() {
  if (keep_alive_) enable_keepalive(kKeepAliveSeconds);
}

bool HttpClientConnection::ProxyStep() {
  // The handshake runs only on a connected socket, or one the proxy has closed with bytes left to
  // read.
  if (state() != kTcpConnected && state() != kTcpRemoteClosed) return false;
  const int before = proxy_step_;
  int r = proxy_handshake(proxy_step_, remote_, bare_host(target_.host).c_str(), false);
  if (r < 0) {
    Finish(string_fmt("Proxy error: %s", get_proxy_error_text(r)).c_str(), r);
    return false;
  }
  // Progress is reported only when the handshake step changed; an unchanged step waits for more
  // bytes.
  if (r != kProxyReady) {
    proxy_step_ = r;
    return r != before;
  }
  install_pending_handler();
  step_ = kStepSend;
  return true;
}

bool HttpClientConnection::Send() {
  if (state() != kTcpConnected) return false;
  if (EncryptHandler* h = encryption_handler(); h && h->GetStatus() != kEncryptOk) {
    Finish(ui(kTextTls), kErrConnAborted);
    return false;
  }
  // An unbuffered requester gets an empty Deliver once connected, before the request is written;
  // if the callback aborts, completed_ stops the send.
  if (!buffered_) Deliver(nullptr, nullptr, 0, 0);
  if (completed_) return false;
  const NetworkConfig& c = network_config();
  // Except through a resolving proxy, the connected address is marked good in the resolver's
  // cache.
  if (c.proxy_type == kProxyNone || !c.proxy_resolve) dns_mark_address(remote_addr(), true);

  step_ = kStepReceive;
  reader_ = HttpResponseReader(this);
  if (raw_) {
    write(raw_request_.begin(), static_cast<size_t>(raw_request_.size()));
    return true;
  }
  qstring port_suffix = target_.port != DefaultPort() ? string_fmt(":%u", target_.port) : qstring();
  qstring resource = target_.GetResource();
  if (resource.empty()) resource = "/";
  if (via_http_proxy_)
    resource = string_fmt("http://%s%s%s", target_.host.c_str(), port_suffix.c_str(), resource.c_str());
  // Only spaces are escaped here; other characters go out as the resource holds them.
  replace_all(resource, " ", "%20");
  qstring agent = user_agent_.empty() ? qstring(kDefaultUserAgent) : user_agent_;
  // Gzip is asked for only when buffered, as Complete is what unzips; unbuffered bytes go to data_
  // as they come.
  qstring req = string_fmt("%s %s HTTP/1.1\r\nHost: %s%s\r\nUser-Agent: %s(%d)\r\nAccept-Encoding:%s\r\n",
                           params_.empty() && body_.empty() ? "GET" : "POST", resource.c_str(), target_.host.c_str(),
                           port_suffix.c_str(), agent.c_str(), kVersionNumber, buffered_ ? " gzip" : "");
  if (via_http_proxy_ && c.proxy_auth) {
    qstring pair = string_fmt("%s:%s", c.proxy_username.c_str(), c.proxy_password.c_str());
    char* b64 = base64_encode(pair.data(), pair.size(), nullptr, false, false);
    req += string_fmt("Proxy-Authorization: Basic %s\r\n", b64 ? b64 : "");
    free(b64);
  }
  if (target_.has_credentials && !target_.credentials.empty())
    req += string_fmt("Authorization: Basic %s\r\n", target_.credentials.c_str());
  // Cookie order: the configured cookie, then the URL's, then the last Set-Cookie received.
  const qstring& cookie = !cookie_.empty() ? cookie_ : target_.has_cookie ? target_.cookie : received_cookie_;
  if (!cookie.empty()) req += string_fmt("Cookie: %s\r\n", cookie.c_str());
  // Start 100 and end 199 give "Range: 100-199"; start 100 alone gives "Range: 100-"; both zero
  // add no header.
  if (range_end_)
    req += string_fmt("Range: %Lu-%Lu\r\n", range_start_, range_end_);
  else if (range_start_)
    req += string_fmt("Range: %Lu-\r\n", range_start_);
  if (!if_modified_since_.empty()) req += string_fmt("If-Modified-Since: %s\r\n", if_modified_since_.c_str());
  // Each request has the server close after its answer; a redirect or retry opens a new connection
  // through StartOver.
  req += "Connection: Close\r\n";
  if (!params_.empty()) {
    // Parameters ("a","x y") and ("b","1") become "a=" and "b=" joined by "&", each name and value
    // url-encoded.
    qstring form;
    for (const auto& [name, value] : params_) {
      if (!form.empty()) form += '&';
      form += url_encode(name.c_str());
      form += "=";
      form += url_encode(value.c_str());
    }
    req += string_fmt("Content-Length: %d\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n",
                      static_cast<int>(form.size()));
    req += form;
    write(req.data(), req.size());
  } else if (!body_.empty()) {
    req += string_fmt("Content-Length: %Ld\r\nContent-Type: application/octet-stream\r\n\r\n",
                      static_cast<int64_t>(body_.size()));
    write(req.data(), req.size());
    write(body_.begin(), static_cast<size_t>(body_.size()));
  } else {
    req += "\r\n";
    write(req.data(), req.size());
  }
  return true;
}

bool HttpClientConnection::Receive() {
  if (EncryptHandler* h = encryption_handler(); h && h->GetStatus() != kEncryptOk) {
    Finish(ui(kTextTls), kErrConnAborted);
    return false;
  }
  bool progress = false;
  // Stops when the reply ended, nothing is left to read, the request finished, or the head asked
  // for a redirect or retry.
  while (!reader_.ended() && consumable() && !completed_) {
    // Large pieces: one copy and one file write per 64 KiB, not per packet.
    size_t n = static_cast<size_t>(consumable() < kReadPiece ? consumable() : kReadPiece);
    const uint8_t* p = read_bytes(n);
    if (!p) break;
    progress = true;
    // Any bytes refill the idle count, so only a silent connection times out.
    idle_left_ = idle_timeout_;
    reader_.Take(p, n);
    if (next_ != Next::kNothing) break;
  }
  if (completed_) return false;
  if (next_ == Next::kRedirect) {
    next_ = Next::kNothing;
    Redirect();
    return !completed_;
  }
  if (next_ == Next::kRetry) {
    next_ = Next::kNothing;
    StartOver(static_cast<uint32_t>(head_.retry_after));
    return false;
  }
  // A close or error before the reply ended is passed to the reader, which decides whether the
  // reply is complete or cut short.
  if (!reader_.ended() && (state() == kTcpRemoteClosed || error())) reader_.Closed();
  // Ended but not done is a failure, and its cause picks the text.
  if (reader_.ended() && !reader_.done() && !completed_) {
    switch (reader_.failure()) {
      case HttpResponseReader::kBadEncoding: Finish(ui(kTextEncoding), 0); break;
      case HttpResponseReader::kCutShort: Finish(nullptr, kErrConnAborted); break;
      default: Finish(ui(kTextMalformed), 0); break;
    }
    return false;
  }
  // False when no bytes were read this call.
  return progress;
}

bool HttpClientConnection::OnHead(const HttpResponseHead& head) {
  head_ = head;
  if (!head.set_cookie.empty()) received_cookie_ = head.set_cookie;
  // Retry-After is checked first, so it retries even a 200 when honoured.
  if (honour_retry_after_ && head.retry_after > 0) {
    next_ = Next::kRetry;
    return false;
  }
  // The file is opened only for a buffered 200 with an output path, and only once per request.
  if (head.status == 200 && buffered_ && !output_path_.empty() && output_fd_ < 0) {
    output_fd_ = open_file(output_path_.c_str(), 7, FA_NORMAL);
    if (output_fd_ < 0) {
      int err = errno;
      // An errno of 0 becomes kErrAccess so the failure keeps a non-zero code.
      Finish(ui(kTextCreateFile), err ? err : kErrAccess);
      return false;
    }
  }
  // Other statuses, 303 and 308 among them, are not followed; a buffered body then gets the text
  // "HTTP Error 303" from Complete.
  if ((head.status == 301 || head.status == 302 || head.status == 307) && !head.location.empty()) {
    next_ = Next::kRedirect;
    return false;
  }
  // What stays in memory is bounded; a file takes any length.
  bool to_file = output_fd_ >= 0 && !head.gzip;
  reader_.set_body_limit(buffered_ && !to_file ? kHttpMaxBufferedBody : 0);
  // The second unbuffered Deliver carries the announced length; an unknown length, -1, is given as
  // 0.
  if (!buffered_) Deliver(nullptr, nullptr, static_cast<size_t>(head.content_length < 0 ? 0 : head.content_length), 0);
  return !completed_;
}

bool HttpClientConnection::OnBody(const uint8_t* bytes, size_t length) {
  if (!buffered_) {
    if (data_) data_(user_, bytes, length);
    return !completed_;
  }
  if (output_fd_ >= 0 && !head_.gzip) {
    // write_exact returns a non-zero error code on failure.
    if (int err = write_exact(output_fd_, bytes, length)) {
      Finish(ui(kTextWriteFile), err);
      return false;
    }
    // data_ also sees the bytes written to the file.
    if (data_) data_(user_, bytes, length);
    return !completed_;
  }
  collected_.append(bytes, static_cast<int64_t>(length));
  return true;
}

void HttpClientConnection::OnEnd() {
  if (!buffered_) {
    // completed_ is set before the callbacks, so the Finish that follows only closes the socket
    // and delivers nothing more.
    completed_ = true;
    if (data_)
      data_(user_, nullptr, 0);
    else
      Deliver(head_.status != 200 ? string_fmt("HTTP Error %d", head_.status).c_str() : nullptr, nullptr, 0, 0);
    Finish(nullptr, 0);
    return;
  }
  if (output_fd_ >= 0 && !head_.gzip) {
    FinishFile();
    return;
  }
  Complete();
}

void HttpClientConnection::Complete() {
  qstring status_error = head_.status != 200 ? string_fmt("HTTP Error %d", head_.status) : qstring();
  const char* error = status_error.empty() ? nullptr : status_error.c_str();
  uint8_t* body = nullptr;
  size_t length = 0;
  // An empty gzip body takes the other branch and yields an empty buffer.
  if (head_.gzip && !collected_.empty()) {
    // At most kHttpMaxBufferedBody bytes come out, whatever the member says.
    body = gunzip_alloc(collected_.begin(), static_cast<size_t>(collected_.size()), &length);
    collected_.free();
    if (!body) {
      Finish(ui(kTextGzip), 0);
      return;
    }
    if (output_fd_ >= 0) {
      int err = write_exact(output_fd_, body, length);
      free(body);
      if (err) {
        Finish(ui(kTextWriteFile), err);
        return;
      }
      FinishFile();
      return;
    }
  } else {
    length = static_cast<size_t>(collected_.size());
    // One extra byte holds a NUL so a text body can be read as a C string; length does not count
    // it.
    body = static_cast<uint8_t*>(malloc(length + 1));
    if (length) memcpy(body, collected_.begin(), length);
    body[length] = 0;
    collected_.free();
    // Reached only for a gzip reply with an empty body when a file is open; the file is then
    // closed empty.
    if (output_fd_ >= 0) {
      free(body);
      FinishFile();
      return;
    }
  }
  // completed_ is set first so Finish does not deliver a second time; Deliver frees the body when
  // no callback takes it.
  completed_ = true;
  Deliver(error, body, length, 0);
  Finish(nullptr, 0);
}

void HttpClientConnection::FinishFile() {
  CloseOutput();
  // A non-200 reply saved to a file is reported with its status as the code.
  if (head_.status == 200)
    Finish(nullptr, 0);
  else
    Finish(string_fmt("HTTP Error %d", head_.status).c_str(), head_.status);
}

void HttpClientConnection::Redirect() {
  const qstring location = head_.location;
  // redirects_ is never reset by SetURL, StartOver or Restart, so it counts every redirect of the
  // request.
  if (++redirects_ > kHttpMaxRedirects) {
    Finish(string_fmt(ui(kTextRedirects), location.c_str()).c_str(), 0);
    return;
  }
  // With magnet redirects allowed, the magnet text itself is delivered as the body,
  // NUL-terminated.
  if (allow_magnet_ && string_starts_with_ci(location.c_str(), "magnet:")) {
    completed_ = true;
    auto* body = static_cast<uint8_t*>(malloc(location.size() + 1));
    memcpy(body, location.c_str(), location.size() + 1);
    Deliver(nullptr, body, location.size(), 0);
    Finish(nullptr, 0);
    return;
  }
  // OnHead asks for a redirect only when the location is non-empty, so its first character exists.
  if (location[0] == '/') {
    // The same server: the path (and its query) change.
    target_.SetPath(location.c_str());
    StartOver(0);
    return;
  }
  ParsedURL next(location.c_str());
  if (!next.valid || (next.scheme != "http" && !next.https) || (target_.https && !next.https)) {
    // A target that does not parse, and a step down from https to plain
    // http, end the request.
    Finish(string_fmt(ui(kTextRedirectInvalid), location.c_str()).c_str(), 0);
    return;
  }
  // The servers are compared as text: scheme, host and port must all match.
  const bool same_server = next.scheme == target_.scheme && next.host == target_.host && next.port == target_.port;
  const qstring credentials = target_.has_credentials ? target_.credentials : qstring();
  const qstring cookie = target_.has_cookie ? target_.cookie : qstring();
  SetURL(location.c_str());
  if (same_server) {
    // On the same server, the first URL's credentials and cookie carry over when the new URL has
    // none.
    if (!credentials.empty() && !target_.has_credentials) target_.SetCredentials(credentials.c_str());
    if (!cookie.empty() && !target_.has_cookie) target_.SetCookie(cookie.c_str());
  } else {
    // Credentials and cookies were meant for the first server only.
    cookie_.clear();
    received_cookie_.clear();
  }
  StartOver(0);
}

void HttpClientConnection::StartOver(uint32_t delay_seconds) {
  // The socket goes back to idle. Dropping the pending handler keeps a handler parked for a proxy
  // handshake from being installed again.
  reset(false, kTcpIdle);
  set_pending_handler(nullptr);
  if (target_.https)
    set_encryption_handler(HTTPSEncryptHandler::Create(bare_host(target_.host).c_str(), tls_insecure_));
  else
    set_encryption_handler(nullptr);
  reader_ = HttpResponseReader(this);
  collected_.clear();
  next_ = Next::kNothing;
  // Cleared so a later route does not connect to an address looked up for an earlier target.
  resolved_by_us_ = false;
  idle_left_ = idle_timeout_;
  add_flags(kSockActive);
  if (delay_seconds) {
    step_ = kStepWaiting;
    // The delay is capped at 65535 seconds: a Retry-After of 100000 waits 65535.
    set_idle_countdown(static_cast<uint16_t>(delay_seconds > 65535 ? 65535 : delay_seconds));
    return;
  }
  step_ = kStepStart;
  set_idle_countdown(1);
  mark_dirty();
}

// ---------------------------------------------------------------------------
// Outcome

void HttpClientConnection::Deliver(const char* error, uint8_t* body, size_t length, int32_t code) {
  // Deliver frees the body when nothing will take it.
  if (aborted_ || !callback_) {
    free(body);
    return;
  }
  HTTPResponseInfo info;
  info.content_type = head_.content_type;
  info.set_cookie = head_.set_cookie;
  info.status = head_.status;
  info.last_modified = head_.last_modified;
  callback_(user_, error, body, length, code, info);
}

void HttpClientConnection::Finish(const char* error, int32_t code) {
  CloseOutput();
  if (!completed_) {
    completed_ = true;
    // A failure always has a text, so that it never reads as a success.
    qstring text = error ? qstring(error) : code ? qstring(get_error_text(code)) : qstring();
    // A code whose text is empty gives "Error 13", for example.
    if (code && text.empty()) text = string_fmt("Error %d", code);
    // An unbuffered data_ gets the end mark (null, 0) before the final delivery.
    if (!buffered_ && data_) data_(user_, nullptr, 0);
    Deliver(text.empty() ? nullptr : text.c_str(), nullptr, 0, code ? code : aborted_);
  }
  step_ = kStepDone;
  set_idle_countdown(0);
  if (state() != kTcpClosed) disconnect();
}

void HttpClientConnection::on_error(int32_t code, bool from_system, const char* message) {
  // After completion an error only closes the socket.
  if (completed_) {
    if (state() != kTcpClosed) disconnect();
    return;
  }
  qstring text = message ? qstring(message) : qstring();
  // A TLS failure replaces the socket's message with the secure-connection text.
  if (EncryptHandler* h = encryption_handler(); h && h->GetStatus() != kEncryptOk) text = ui(kTextTls);
  TcpSocket::on_error(code, from_system, message);
  Finish(text.empty() ? nullptr : text.c_str(), code ? code : kErrConnAborted);
}

void HttpClientConnection::on_timeout() {
  if (completed_) return;
  // The end of a retry or lookup wait starts the request again from kStepStart.
  if (step_ == kStepWaiting) {
    step_ = kStepStart;
    set_idle_countdown(1);
    mark_dirty();
    return;
  }
  set_idle_countdown(1);
  // Each tick without bytes takes one from idle_left_; reaching 0 ends the request with
  // kErrTimedOut.
  if (--idle_left_ == 0) {
    Finish(nullptr, kErrTimedOut);
    return;
  }
  // Progress is reported only once a head has arrived.
  if (progress_ && step_ == kStepReceive && head_.status) {
    uint64_t done = reader_.body_received();
    uint64_t total =
        head_.content_length > 0 ? static_cast<uint64_t>(head_.content_length) : (done > 100000 ? done : 100000);
    uint64_t scaled = done * 100;
    int percent = static_cast<int>(scaled / total > 100 ? 100 : scaled / total);
    progress_(user_, percent, static_cast<int>(scaled % total), 100);
  }
}
