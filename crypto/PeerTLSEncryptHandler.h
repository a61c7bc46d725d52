// The handler of peer connections of managed folders: the connecting side
// names the folder in a hello (a 4-byte big-endian length and the bencoded
// {"share": id}), the accepting side finds the folder by it, then both run
// TLS with the folder key's certificates and check each other's chain
// against the folder's root and access list (PeerTLSConnectionCtx).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/TLSEncryptHandler.h"

// A whole hello for a 32-byte share id is this long.
constexpr size_t kPeerHelloLength = 48;

class PeerTLSEncryptHandler : public BaseTLSEncryptHandler {
 public:
  // Connecting side: over the folder's key. Accepting side (null): the key
  // comes with the hello.
  explicit PeerTLSEncryptHandler(std::shared_ptr<FolderEncryptionKey> key);

  // The key's type once the folder is known (1), so that the request above
  // may queue its first messages while TLS runs; 0 before.
  // The accepting side first takes the hello off the first chunk.
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) override;
  // The connecting side first sends the hello.
  bool Handshake(EncryptSocket* socket) override;

  // 2 for fewer than 48 bytes, 1 when bytes 4 to 11 are "d5:share", else 0.
  static int IsHelloPacket(const uint8_t* bytes, size_t length);
  // The bytes of a hello naming `share_id`.
  static Vector<uint8_t> MakeHello(const Vector<uint8_t>& share_id);
  // The share id a hello at the start of `bytes` names and the hello's
  // length; false when the bytes do not start with a whole hello.
  static bool ParseHello(const uint8_t* bytes, size_t length, Vector<uint8_t>* share_id, size_t* hello_length);

  // The peer certificate's user id (its subject name, Base32-decoded);
  // empty before the connection is established.
  Vector<uint8_t> GetRemoteUserId() const override;

 protected:
  void OnConnectionEstablished(EncryptSocket* socket) override;

 private:
  // The hello of an accepting connection: the bytes it took, 0 when it names
  // no managed folder this device serves.
  size_t ReceiveHello(const uint8_t* bytes, size_t length);
  bool SendHello(EncryptSocket* socket);
  // Makes the context from the folder key; false (logged) when the key
  // cannot make one.
  bool CreateConnectionCtx();

  bool hello_done_ = false;
};
