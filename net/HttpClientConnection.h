// One outgoing HTTP/1.1 request on the network thread: it resolves the host
// (or goes through the configured proxy), connects, runs TLS for https,
// writes the request, reads the answer, follows redirects and "Retry-After",
// and delivers the body to memory, a data callback or a file. The outcome is
// reported once. Every request says "Connection: Close": a redirect or a
// retry opens a new connection on the same object.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "net/HttpResponseReader.h"
#include "net/ParsedURL.h"
#include "net/TcpSocket.h"
#include "net/URLRequest.h"

// Bodies kept in memory (and inflated gzip bodies) are at most this large.
constexpr uint64_t kHttpMaxBufferedBody = 0x500000;
// At most this many redirects are followed.
constexpr int kHttpMaxRedirects = 2;

class HttpClientConnection : public TcpSocket, public URLConnection, HttpResponseReader::Sink {
 public:
  explicit HttpClientConnection(bool tls_insecure);
  ~HttpClientConnection() override;

  // Takes the URL (a new target); false for one that does not parse.
  bool SetURL(const char* url);
  // Form parameters and a raw body exclude each other.
  bool add_param(const char* name, const char* value);
  bool SetBody(const void* bytes, size_t length);
  // Takes the request's options and callbacks.
  void Configure(const DownloadURLData& request, void* user, URLResponseCallback callback, bool buffered);
  // TCP keep-alive probes on the connection.
  void set_keep_alive(bool on) { keep_alive_ = on; }
  // Starts on the next turn of the network thread.
  void Begin();

  // URLConnection.
  bool AddBandwidthChannel(BandwidthChannel* channel, bool charge) override;
  bool Perform() override { return true; }
  bool Restart(URLResponseCallback callback, URLDataCallback data, uint64_t range_start, uint64_t range_end) override;
  const char* Scheme() const override { return "http"; }
  const char* ContentType() const override { return head_.content_type.c_str(); }
  const char* ContentDisposition() const override { return head_.content_disposition.c_str(); }
  const char* LastModified() const override { return head_.last_modified.c_str(); }
  int StatusCode() const override { return head_.status; }
  void Abort() override;

  // TcpSocket.
  bool on_data() override;
  void on_error(int32_t code, bool from_system = false, const char* message = nullptr) override;
  void on_timeout() override;
  void on_connect() override;

 private:
  enum Step : int {
    kStepStart = 0,
    kStepRoute = 1,
    kStepConnect = 4,
    kStepSend = 5,
    kStepReceive = 7,
    kStepWaiting = 16,
    kStepProxy = 17,
    kStepDone = 14,
  };
  enum class Next { kNothing, kRedirect, kRetry };

  // HttpResponseReader::Sink.
  bool OnHead(const HttpResponseHead& head) override;
  bool OnBody(const uint8_t* bytes, size_t length) override;
  void OnEnd() override;

  bool Route();
  void ConnectTarget();
  static void OnResolved(void* owner, uint64_t user, int32_t error, const char* name, const SockAddr& address,
                         uint32_t ms);
  bool Send();
  bool Receive();
  bool ProxyStep();
  void Redirect();
  // Back to the start, on a new connection (after `delay_seconds` when not 0).
  void StartOver(uint32_t delay_seconds);
  void Complete();
  void FinishFile();
  // Reports the outcome once and ends the connection.
  void Finish(const char* error, int32_t code);
  void Deliver(const char* error, uint8_t* body, size_t length, int32_t code);
  void CloseOutput();
  uint16_t DefaultPort() const { return target_.https ? 443 : 80; }

  bool tls_insecure_;
  ParsedURL target_{nullptr};
  SockAddr remote_;
  SockAddr resolved_addr_;  // as the resolver gave it (its cache's form)
  // Options.
  std::vector<std::pair<qstring, qstring>> params_;
  Vector<uint8_t> body_;
  bool raw_ = false;
  Vector<uint8_t> raw_request_;
  uint64_t range_start_ = 0, range_end_ = 0;
  qstring if_modified_since_, user_agent_, cookie_, output_path_;
  int output_fd_ = -1;
  bool keep_alive_ = false;
  bool buffered_ = true, honour_retry_after_ = true, allow_magnet_ = false;
  int32_t resolve_retries_ = 3;
  uint8_t idle_timeout_ = 160, idle_left_ = 160;
  void* user_ = nullptr;
  URLResponseCallback callback_ = nullptr;
  URLDataCallback data_ = nullptr;
  URLProgressCallback progress_ = nullptr;
  // Answer.
  int step_ = kStepStart;
  int proxy_step_ = 0;
  bool via_http_proxy_ = false;
  bool resolved_by_us_ = false;
  HttpResponseReader reader_{this};
  HttpResponseHead head_;
  qstring received_cookie_;
  Vector<uint8_t> collected_;
  Next next_ = Next::kNothing;
  uint8_t redirects_ = 0;
  bool completed_ = false, aborted_ = false;
};
