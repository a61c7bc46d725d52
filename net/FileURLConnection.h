// A "file:///" request: the file is read whole on the network thread's next
// turn, never at once in the caller's call, and delivered like an HTTP
// answer ("HTTP Error 404" when it cannot be read).
#pragma once

#include "net/URLRequest.h"

class FileURLConnection : public URLConnection {
 public:
  // Files larger than this are not read.
  static constexpr size_t kMaxFileSize = 0x400000;

  // `path` is the text after "file:///".
  FileURLConnection(const char* path, void* user, URLResponseCallback callback);
  ~FileURLConnection() override = default;

  // No socket: nothing to limit.
  bool AddBandwidthChannel(BandwidthChannel*, bool) override { return false; }
  // Reads and reports; always done.
  bool Perform() override;
  bool Restart(URLResponseCallback, URLDataCallback, uint64_t, uint64_t) override { return false; }
  const char* Scheme() const override { return "file"; }
  const char* ContentType() const override { return ""; }
  const char* ContentDisposition() const override { return ""; }
  const char* LastModified() const override { return ""; }
  int StatusCode() const override { return kFileStatus; }
  void Abort() override;

 private:
  qstring path_;
  void* user_;
  URLResponseCallback callback_;
  bool completed_ = false;
};

// Queues the request for the network thread (network lock held).
void QueueFileURLConnection(FileURLConnection* connection);
