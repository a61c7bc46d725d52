// The encrypt handler of the HTTP client's "https:" requests: one TLS client
// connection over memory buffers, on a process-wide OpenSSL context that
// trusts the system's certificate authorities and OpenSSL's default suites.
// The server's chain and its names are checked against the request's host
// (sent as the server name); a request may skip the check. A handler that
// could not be made, or whose connection failed, passes nothing on.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/EncryptHandler.h"
#include "foundation/templates.h"

class HTTPSEncryptHandler : public EncryptHandler {
 public:
  // The HTTP client's one way to make a handler for `host` (a name or a
  // numeric address). Always answers a handler; one that failed reports
  // status 1.
  static std::unique_ptr<HTTPSEncryptHandler> Create(const char* host, bool skip_verification);
  ~HTTPSEncryptHandler() override;

  const char* GetName() const override { return "HTTPS"; }
  // Plaintext written before the handshake completes waits and goes first.
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) override;
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) override;
  // One step of the handshake; true once it has completed.
  bool Handshake(EncryptSocket* socket) override;

  // Drops the shared context, so that the next handler makes it again and
  // searches the trusted CA locations anew (tests point them elsewhere).
  static void ResetSharedContext();

 private:
  HTTPSEncryptHandler(const char* host, bool skip_verification);
  void Abort(EncryptSocket* socket);
  void Flush(EncryptSocket* socket);
  void Fail(EncryptSocket* socket);

  qstring host_;
  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;
  BIO* write_bio_ = nullptr;
  bool skip_verification_;
  bool established_ = false;
  Vector<uint8_t> output_;
  Vector<uint8_t> pending_;
};
