// The handler of peer connections of folders with a folder key text: an
// SRP-6a handshake keyed by the folder key proves that both sides hold it and
// tells the accepting side which folder is meant; then each direction is
// XOR-ed with its own AES-128 counter-mode keystream, made 64 KiB at a time.
// The connecting side plays the SRP client, the accepting side the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/EncryptHandler.h"
#include "crypto/aes.h"
#include "foundation/templates.h"

class BencEntity;
struct SrpSession;

// Handshake messages are a 4-byte big-endian length and a bencoded
// dictionary shorter than this.
constexpr uint32_t kSrpMessageLimit = 1025;
constexpr size_t kSrpNonceLength = 16;
constexpr size_t kKeystreamBlock = 65536;

class SyncEncryptHandler : public EncryptHandler {
 public:
  enum State : int {
    STATE_BEGIN = 0,
    STATE_WAITING_SERVER_PUB = 1,   // connecting side, hello sent
    STATE_WAITING_CLIENT_PUB = 2,   // accepting side, server public sent
    STATE_WAITING_SERVER_RESP = 3,  // connecting side, client proof sent
    STATE_ESTABLISHED = 4,
  };
  enum DataMode : int {
    kDataUndecided = 0,  // accepting side until its first application bytes
    kDataEncrypted = 1,
    kDataPlain = 2,  // authenticated, but application bytes in the clear
  };

  // Connecting side. `plain_data` keeps application bytes unencrypted after
  // the handshake.
  SyncEncryptHandler(std::shared_ptr<FolderEncryptionKey> key, bool plain_data);
  // Accepting side, without a key until the hello names the folder.
  // `allow_plain` lets a connecting side that asked for unencrypted data have
  // it; without it every byte after the handshake is decrypted.
  explicit SyncEncryptHandler(bool allow_plain);
  ~SyncEncryptHandler() override;

  const char* GetName() const override { return "SRP"; }
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) override;
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) override;
  bool DecryptsInto() const override;
  bool DecryptInto(const uint8_t* bytes, size_t length, uint8_t* out) override;
  bool Handshake(EncryptSocket*) override { return true; }
  bool IsEstablished() const override { return state_ == STATE_ESTABLISHED; }

  int state() const { return state_; }
  int data_mode() const { return data_mode_; }
  // The handshake failed; the connection is being closed.
  bool failed() const { return failed_; }

  // Tests: the SRP secret exponent (a or b) and, on the accepting side, the
  // salt are taken from here instead of the random generator.
  void FixSecretsForTesting(const Vector<uint8_t>& secret, const Vector<uint8_t>& salt);

 private:
  // One direction's keystream: AES-128 of counter blocks made from the
  // sender's nonce, consumed strictly in order on both ends.
  struct Keystream {
    AesContext cipher;
    uint8_t iv[16] = {};
    uint64_t counter = 0;
    size_t position = kKeystreamBlock;  // bytes of `block` used
    uint8_t* block = nullptr;           // kKeystreamBlock bytes
  };
  enum ReadResult { kReadError, kReadIncomplete, kReadMessage };

  void Init();
  void StartHandshake(EncryptSocket* socket);
  ReadResult ReadMessage(BencEntity* dict);
  bool SendMessage(const BencEntity& dict, EncryptSocket* socket);
  // Runs every whole handshake message buffered; false after a failure.
  bool ProcessHandshake(EncryptSocket* socket);
  bool OnHello(const BencEntity& dict, EncryptSocket* socket);
  bool OnServerPublic(BencEntity& dict, EncryptSocket* socket);
  bool OnClientProof(BencEntity& dict, EncryptSocket* socket);
  bool OnServerProof(BencEntity& dict, EncryptSocket* socket);
  bool Fail(EncryptSocket* socket, const char* what);
  bool MakeSession(bool server, const uint8_t* salt, size_t salt_length);
  bool MakePublic(Vector<uint8_t>* out);
  // Loads the two directions' keys and counters from K (40 bytes); false
  // when the keystream blocks cannot be had.
  bool SplitKey(const uint8_t* K);
  void FillKeystream(Keystream* ks);
  void Xor(Keystream* ks, const uint8_t* in, uint8_t* out, size_t length);
  const uint8_t* Deliver(const uint8_t* bytes, size_t* length);
  void SendEncrypted(const uint8_t* bytes, size_t length, EncryptSocket* socket);
  void FlushUnsent(EncryptSocket* socket);

  int state_ = STATE_BEGIN;
  int data_mode_ = kDataUndecided;
  bool allow_plain_ = false;
  bool magic_dropped_ = false;
  bool failed_ = false;
  bool nonce_ready_ = false;
  uint8_t own_nonce_[kSrpNonceLength] = {};
  uint8_t peer_nonce_[kSrpNonceLength] = {};
  std::unique_ptr<SrpSession> srp_;
  Vector<uint8_t> message_;    // handshake bytes until a whole message is in
  Vector<uint8_t> unsent_;     // application bytes written before the handshake ended
  Vector<uint8_t> undecided_;  // accepting side: first bytes while the data mode is open
  Vector<uint8_t> output_;     // decrypted bytes handed back
  Vector<uint8_t> scratch_;    // encrypted piece handed to the socket
  Keystream send_;
  Keystream receive_;
  Vector<uint8_t> fixed_secret_;
  Vector<uint8_t> fixed_salt_;
};
