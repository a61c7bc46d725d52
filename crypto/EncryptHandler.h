// The encrypt handler of a connection: it sits between the socket's byte
// queues and the protocol above, runs the connection's handshake, encrypts
// what the protocol writes and decrypts what arrives. This header holds the
// common interface, the choice of handler for an outgoing peer connection and
// the detector that picks one for an accepted connection from its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/FolderEncryptionKey.h"
#include "foundation/SockAddr.h"

// What a handler needs of the connection it works for. The socket layer,
// which sits above this one, implements it.
class EncryptSocket {
 public:
  virtual ~EncryptSocket() = default;
  // Queues bytes as they are, past the handler (copied).
  virtual void write_raw(const uint8_t* bytes, size_t length) = 0;
  // The same for a buffer from new[] that the socket takes over.
  virtual void write_raw_buffer(uint8_t* bytes, size_t length) = 0;
  // Ends the connection with a socket error code and a text naming the cause.
  virtual void raise_error(int code, const char* text) = 0;
  // The connection must be processed in the current loop turn.
  virtual void mark_dirty() = 0;
  // The far end's address and the name of the transport that carries the
  // connection, for the log lines of an established connection.
  virtual SockAddr connection_address() const { return SockAddr(); }
  virtual const char* connection_transport() const { return ""; }
};

// Bytes of a device id (the peer id of the layers above).
constexpr size_t kRemotePeerIdLength = 20;

// Socket error a failed handshake ends its connection with (connection reset).
constexpr int kHandshakeFailedError = 54;

// What GetStatus answers. 2 to 4 end a connection as closed by the remote
// side, any other non-zero status as an aborted connection.
enum EncryptStatus : int {
  kEncryptOk = 0,
  kEncryptTlsFailure = 1,
  kEncryptCertRefused = 2,
  kEncryptNoCertificate = 3,
  kEncryptBadHello = 4,
};

// Outcomes of the detector (the socket keeps the value).
enum DetectOutcome : int {
  DETECT_CLASSIC = 0,    // the unencrypted classic peer header; no handler
  DETECT_HANDLER = 1,    // a handler was made
  DETECT_UNKNOWN = 2,    // none of the known starts; plain bytes, no handler
  DETECT_NEED_MORE = 3,  // too few bytes to decide
};

enum HandlerRole : int {
  kRoleConnecting = 0,
  kRoleAccepting = 1,
};

// The 20-byte classic peer header: the byte 19 and "Corvenloft protocol".
constexpr size_t kClassicHeaderLength = 20;
extern const uint8_t kClassicHeader[kClassicHeaderLength];

// 2 for fewer than 21 bytes, 1 when the first 20 are the classic header,
// else 0.
int IsClassicHeader(const uint8_t* bytes, size_t length);

class EncryptHandler {
 public:
  virtual ~EncryptHandler() = default;
  EncryptHandler(const EncryptHandler&) = delete;
  EncryptHandler& operator=(const EncryptHandler&) = delete;

  // The key's type: 1 ordinary, 4 when either side holds only the encrypted
  // form of the folder; 0 for handlers whose key stays empty.
  virtual uint32_t GetKeyType() const;
  virtual void SetRole(int role) { role_ = role; }
  // "SRP", "TLS" or "HTTPS".
  virtual const char* GetName() const = 0;
  // Sends bytes through the handler. With `hand_over` the caller gives up
  // `bytes`, a buffer from new[] that the handler may change in place and
  // passes on or frees. A connecting SRP handler starts its handshake on the
  // first call, even one without bytes.
  virtual void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) = 0;
  // Feeds received bytes; answers the plaintext now available (its length
  // in `*length`) or null with `*length` 0. The answer stays valid until the
  // next call.
  virtual const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) = 0;
  // Whether received bytes now give one byte out each (an established
  // stream cipher), so that DecryptInto takes them.
  virtual bool DecryptsInto() const { return false; }
  // Decrypts `length` received bytes into `out` when DecryptsInto; false,
  // having read nothing, when the bytes must go through Decrypt instead.
  virtual bool DecryptInto(const uint8_t* /*bytes*/, size_t /*length*/, uint8_t* /*out*/) { return false; }
  // Advances the handshake; true once application data may flow.
  virtual bool Handshake(EncryptSocket* socket) = 0;
  virtual bool IsEstablished() const { return false; }
  // The user the handshake authenticated (a managed folder's peer: its
  // certificate's subject name); empty for handlers without users.
  virtual Vector<uint8_t> GetRemoteUserId() const { return Vector<uint8_t>(); }
  // Status only moves away from 0.
  virtual void SetStatus(int status) { status_ = status; }
  virtual int GetStatus() const { return status_; }

  int role() const { return role_; }
  const std::shared_ptr<FolderEncryptionKey>& key() const { return key_; }
  // The device an outgoing connection was made to (kRemotePeerIdLength
  // bytes); all zero for an accepted connection.
  const uint8_t* remote_peer() const { return remote_peer_; }

  // The handler of an outgoing peer connection: the SRP handshake for an
  // unmanaged or invitation key, TLS for a managed one; null for a key of
  // another kind. `plain_data` asks that application bytes stay unencrypted
  // after the handshake (SRP only). `peer_id` (kRemotePeerIdLength bytes,
  // or null) names the device connected to. A managed key without an
  // access certificate cannot pass the TLS handshake: that is reported as
  // an assertion, and the handler is still made.
  static std::unique_ptr<EncryptHandler> CreateForOutgoing(const std::shared_ptr<FolderKey>& key, bool plain_data,
                                                           int role, const uint8_t* peer_id = nullptr);
  // Chooses the handler of an accepted connection from all the bytes it has
  // received so far; writes a DetectOutcome. `allow_plain` lets the SRP
  // handler accept a connecting side that asked for unencrypted data; the
  // socket grants it only where this device's own settings allow plain data
  // with that remote address.
  static std::unique_ptr<EncryptHandler> DetectIncoming(const uint8_t* bytes, size_t length, int* outcome,
                                                        bool allow_plain = false);

 protected:
  explicit EncryptHandler(std::shared_ptr<FolderEncryptionKey> key);

  int status_ = kEncryptOk;
  std::shared_ptr<FolderEncryptionKey> key_;
  int role_ = kRoleAccepting;
  uint8_t remote_peer_[kRemotePeerIdLength] = {};
};
