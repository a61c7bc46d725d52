// The handler of peer connections of managed folders: the connecting side
// names the folder in a hello (a 4-byte length and {"share": id}), then both
// run TLS with the folder's certificates. Managed folder keys do not exist in
// this system yet, so no hello can name a folder this device serves: the
// accepting side reads the hello, finds no managed folder and refuses the
// connection with status 4, and a connecting side reports a TLS failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/EncryptHandler.h"

// A whole hello for a 32-byte share id is this long.
constexpr size_t kPeerHelloLength = 48;

class PeerTLSEncryptHandler : public EncryptHandler {
 public:
  explicit PeerTLSEncryptHandler(std::shared_ptr<FolderEncryptionKey> key);

  const char* GetName() const override { return "TLS"; }
  uint32_t GetKeyType() const override { return 0; }
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket,
               bool hand_over) override;
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) override;
  bool Handshake(EncryptSocket* socket) override;

  // 2 for fewer than 48 bytes, 1 when bytes 4 to 11 are "d5:share", else 0.
  static int IsHelloPacket(const uint8_t* bytes, size_t length);

 private:
  // The hello of an accepting connection; false when it names no managed
  // folder this device serves.
  bool ReceiveHello(const uint8_t* bytes, size_t length);
};
