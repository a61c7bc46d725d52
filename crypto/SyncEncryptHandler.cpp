// The SRP handshake and the counter-mode stream of peer connections (see
// SyncEncryptHandler.h). Failures log one line naming the state, end the
// connection with socket error 54 "SyncEncryptHandler", and leave the
// handler inert; no line carries key material.
#include "crypto/SyncEncryptHandler.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/CryptoRandom.h"
#include "crypto/SrpEngine.h"
#include "crypto/SrpGroups.h"
#include "crypto/SyncPacket.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"

namespace {

constexpr uint32_t kLogCrypto = 0x1000;
constexpr size_t kSaltLength = 16;
constexpr size_t kKeyHalf = 16;
// Encrypted pieces at least this long travel in buffers of their own.
constexpr size_t kOwnBufferMin = 4096;

// Zeroes the bytes through OPENSSL_cleanse, so the clearing of key material is not dropped as a
// dead store. A null pointer or a zero length does nothing.
void wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

// Zeroes the vector's bytes before emptying it, so clear() never leaves readable plaintext or
// secrets behind.
void wipe(Vector<uint8_t>& v) {
  wipe(v.begin(), size_t(v.size()));
  v.clear();
}

// Reads four bytes as a big-endian number; the caller must make sure four bytes are there.
uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A byte string under `key`, or null.
const uint8_t* string_of(const BencEntity& dict, const char* key, size_t* length) {
  // Gives null when the key is missing or holds a non-string, and `length` is then left untouched.
  // On success the pointer refers into `dict`, so it lives only as long as the dictionary.
  const BencEntity* v = dict.find(key);
  if (!v || !v->is_string()) return nullptr;
  return reinterpret_cast<const uint8_t*>(v->get_bytes(length));
}

void set_bytes(BencEntity& dict, const char* key, const uint8_t* bytes, size_t length) {
  dict.set_string(key, bytes, int64_t(length));
}

}  // namespace

// Connecting side: `plain_data` fixes the data mode up front, while the accepting side settles it
// from the first bytes it receives (see Deliver).
SyncEncryptHandler::SyncEncryptHandler(std::shared_ptr<FolderEncryptionKey> key, bool plain_data)
    : EncryptHandler(std::move(key)) {
  role_ = kRoleConnecting;
  data_mode_ = plain_data ? kDataPlain : kDataEncrypted;
  Init();
}

// Accepting side: the empty key is only a placeholder until OnHello replaces it with the key found
// by the peer's share ID.
SyncEncryptHandler::SyncEncryptHandler(bool allow_plain)
    : EncryptHandler(std::make_shared<FolderEncryptionKey>()), allow_plain_(allow_plain) {
  role_ = kRoleAccepting;
  Init();
}

void SyncEncryptHandler::Init() {
  // The result of srp_initialize is not checked here; a failing generator shows up below as no
  // nonce.
  srp_initialize();
  AesInitContext(&send_.cipher);
  AesInitContext(&receive_.cipher);
  // Without a nonce from the generator the handshake refuses to run.
  nonce_ready_ = srp_random(own_nonce_, int(kSrpNonceLength)) == 0;
}

// Both keystream blocks hold key-derived bytes, so they are wiped before free, and every buffer
// that may have held plaintext or test secrets is wiped too.
SyncEncryptHandler::~SyncEncryptHandler() {
  for (Keystream* ks : {&send_, &receive_}) {
    AesFreeContext(&ks->cipher);
    if (ks->block) {
      wipe(ks->block, kKeystreamBlock);
      free(ks->block);
    }
  }
  wipe(output_);
  wipe(scratch_);
  wipe(unsent_);
  wipe(undecided_);
  wipe(message_);
  wipe(fixed_secret_);
  wipe(fixed_salt_);
}

// A fixed secret replaces the random SRP secret in MakePublic. A fixed salt is used by OnHello
// only when it is exactly 16 bytes long; any other length falls back to a random salt.
void SyncEncryptHandler::FixSecretsForTesting(const Vector<uint8_t>& secret, const Vector<uint8_t>& salt) {
  fixed_secret_ = secret;
  fixed_salt_ = salt;
}

// ---------------------------------------------------------------------------
// Handshake messages

bool SyncEncryptHandler::SendMessage(const BencEntity& dict, EncryptSocket* socket) {
  // Frames the dictionary as a four-byte big-endian length followed by the bencoded body. The same
  // kSrpMessageLimit is enforced by ReadMessage, so a peer never sends a frame the other side
  // would refuse.
  CharBuffer body;
  dict.serialize_to(body);
  if (uint64_t(body.size()) >= kSrpMessageLimit) {
    log_info(kLogCrypto, "SRPEH[%s]: too large message", key_->GetKeyText().c_str());
    qv_assert(false);
    return false;
  }
  uint32_t n = uint32_t(body.size());
  Vector<uint8_t> out;
  uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.append(length, 4);
  out.append(reinterpret_cast<const uint8_t*>(body.begin()), body.size());
  socket->write_raw(out.begin(), size_t(out.size()));
  return true;
}

SyncEncryptHandler::ReadResult SyncEncryptHandler::ReadMessage(BencEntity* dict) {
  // The accepting side's stream opens with the packet magic, which the
  // detector has already recognised.
  if (role_ == kRoleAccepting && !magic_dropped_) {
    if (size_t(message_.size()) < kPacketMagicLength) return kReadIncomplete;
    message_.erase_range(0, kPacketMagicLength);
    magic_dropped_ = true;
  }
  // The four-byte length prefix has to be complete before anything can be read.
  if (message_.size() < 4) return kReadIncomplete;
  uint32_t length = load_be32(message_.begin());
  if (length >= kSrpMessageLimit) {
    log_info(kLogCrypto, "SRPEH[%s]: bad msg len %u", key_->GetKeyText().c_str(), length);
    return kReadError;
  }
  // The sum is taken in 64 bits so that a length just under the limit cannot wrap when 4 is added.
  if (uint64_t(message_.size()) < uint64_t(length) + 4) return kReadIncomplete;
  const char* begin = reinterpret_cast<const char*>(message_.begin()) + 4;
  bool ok = dict->parse(begin, begin + length) && dict->is_dict();
  // The frame is consumed whether or not it parsed, so the next call starts at the following
  // frame.
  message_.erase_range(0, int64_t(length) + 4);
  if (!ok) {
    log_info(kLogCrypto, "SRPEH[%s]: bad dict", key_->GetKeyText().c_str());
    return kReadError;
  }
  return kReadMessage;
}

// Always returns false, so handlers can end with `return Fail(...)`. It sets failed_, which makes
// Encrypt and Decrypt drop everything afterwards, drops the SRP session with its secrets and wipes
// any queued plaintext.
bool SyncEncryptHandler::Fail(EncryptSocket* socket, const char* what) {
  log_info(kLogCrypto, "SRPEH[%s]: %s", key_->GetKeyText().c_str(), what);
  failed_ = true;
  srp_.reset();
  wipe(unsent_);
  socket->raise_error(kHandshakeFailedError, "SyncEncryptHandler");
  return false;
}

// Allowed only once per handler (an existing session refuses) and only when a nonce was drawn. The
// user name must be set before the params, because srp_set_params hashes it. The password copy is
// wiped whether or not a step failed.
bool SyncEncryptHandler::MakeSession(bool server, const uint8_t* salt, size_t salt_length) {
  if (srp_ || !nonce_ready_) return false;
  const SrpGroup* group = srp_get_group(kSrpHandshakeGroup);
  if (!group) return false;
  srp_ = SrpSession::Create(server ? SrpServerMethod() : SrpClientMethod());
  if (!srp_) return false;
  Vector<uint8_t> user = key_->GetSrpUser();
  Vector<uint8_t> password = key_->GetSrpPassword();
  bool ok =
      srp_set_username(srp_.get(), user.begin(), int(user.size())) == 0 &&
      srp_set_params(srp_.get(), group->N, group->N_length, group->g, group->g_length, salt, int(salt_length)) == 0 &&
      srp_set_auth_password(srp_.get(), password.begin(), int(password.size())) == 0;
  wipe(password);
  return ok;
}

bool SyncEncryptHandler::MakePublic(Vector<uint8_t>* out) {
  SrpBytes pub;
  // Uses the test secret when one was given, otherwise a fresh 256-bit secret from the engine.
  int rc = fixed_secret_.empty()
               ? srp_gen_pub(srp_.get(), &pub)
               : srp_gen_pub_with_secret(srp_.get(), fixed_secret_.begin(), int(fixed_secret_.size()), &pub);
  if (rc != 0) return false;
  out->clear();
  out->append(pub.data(), pub.length());
  return true;
}

// K must be 40 bytes. The two keystream blocks are allocated on first use and kept. Both peers
// give K[0..20) to the connecting side's sending direction, so one side's send stream always
// matches the other side's receive stream. For example, on the connecting side send_ is keyed from
// K[0..] with its counter read from K[16..20), and receive_ is keyed from K[20..] with its counter
// read from K[36..40).
bool SyncEncryptHandler::SplitKey(const uint8_t* K) {
  for (Keystream* ks : {&send_, &receive_}) {
    if (!ks->block) ks->block = static_cast<uint8_t*>(malloc(kKeystreamBlock));
    if (!ks->block) return false;
  }
  // K[0..20) keys the connecting side's direction, K[20..40) the other; the
  // last four bytes of each half are its initial counter.
  Keystream* first = role_ == kRoleConnecting ? &send_ : &receive_;
  Keystream* second = role_ == kRoleConnecting ? &receive_ : &send_;
  AesSetKey(&first->cipher, K);
  first->counter = load_be32(K + kKeyHalf);
  AesSetKey(&second->cipher, K + 20);
  second->counter = load_be32(K + 20 + kKeyHalf);
  // The sending IV is always this side's own nonce; the receiving IV is set from the peer's nonce
  // in OnHello or OnServerProof.
  memcpy(send_.iv, own_nonce_, kSrpNonceLength);
  return true;
}

// Connecting side, first step: the packet magic is written before the hello dictionary. The state
// moves on before the share check, so when there is no folder key the peer has already seen the
// magic when the connection fails.
void SyncEncryptHandler::StartHandshake(EncryptSocket* socket) {
  BencodedDict hello;
  Vector<uint8_t> share = key_->GetShareId();
  set_bytes(hello, "nonce", own_nonce_, kSrpNonceLength);
  set_bytes(hello, "share", share.begin(), size_t(share.size()));
  if (key_->IsEncryptedKey()) hello.set_int("type", int32_t(kConnectionEncrypted));
  socket->write_raw(GetPacketMagic(), kPacketMagicLength);
  state_ = STATE_WAITING_SERVER_PUB;
  if (share.empty()) {
    Fail(socket, "no folder key");
    return;
  }
  SendMessage(hello, socket);
}

// Accepting side, first message: the share ID and the type select the folder key that replaces the
// placeholder. The peer's nonce becomes the receiving IV. The reply carries B and the salt; this
// side's own nonce is sent only with the final proof.
bool SyncEncryptHandler::OnHello(const BencEntity& dict, EncryptSocket* socket) {
  size_t share_length = 0;
  const uint8_t* share = string_of(dict, "share", &share_length);
  if (!share) return Fail(socket, "bad message (STATE_BEGIN)");
  uint32_t peer_type = uint32_t(dict.get_int("type", 0));
  auto key = FolderEncryptionKey::FindByShareId(share, share_length, peer_type);
  if (!key) return Fail(socket, "bad shareID (STATE_BEGIN)");
  key_ = key;
  socket->mark_dirty();

  size_t nonce_length = 0;
  const uint8_t* nonce = string_of(dict, "nonce", &nonce_length);
  if (!nonce || nonce_length != kSrpNonceLength) return Fail(socket, "bad nonce (STATE_BEGIN)");
  memcpy(peer_nonce_, nonce, kSrpNonceLength);
  memcpy(receive_.iv, peer_nonce_, kSrpNonceLength);

  uint8_t salt[kSaltLength];
  bool have_salt = true;
  if (!fixed_salt_.empty() && size_t(fixed_salt_.size()) == kSaltLength)
    memcpy(salt, fixed_salt_.begin(), kSaltLength);
  else
    have_salt = srp_random(salt, int(kSaltLength)) == 0;
  if (!have_salt || !MakeSession(true, salt, kSaltLength)) return Fail(socket, "SRP error (STATE_BEGIN)");
  Vector<uint8_t> B;
  if (!MakePublic(&B)) return Fail(socket, "SRP pub failed (STATE_BEGIN)");

  BencodedDict reply;
  set_bytes(reply, "pub", B.begin(), size_t(B.size()));
  set_bytes(reply, "salt", salt, kSaltLength);
  if (key_->IsEncryptedKey()) reply.set_int("type", int32_t(kConnectionEncrypted));
  if (!SendMessage(reply, socket)) return Fail(socket, "SRP error (STATE_BEGIN)");
  state_ = STATE_WAITING_CLIENT_PUB;
  return true;
}

// Connecting side: the server's reply carries B and the salt. With them the client builds A,
// derives K from B, installs the stream keys and computes M1, then sends A and M1 together in one
// message.
bool SyncEncryptHandler::OnServerPublic(BencEntity& dict, EncryptSocket* socket) {
  // The type is settled before the password is taken, so both sides use the
  // same one.
  key_->SetType(uint32_t(dict.get_int("type", 0)));
  socket->mark_dirty();
  size_t salt_length = 0, b_length = 0;
  const uint8_t* salt = string_of(dict, "salt", &salt_length);
  const uint8_t* B = string_of(dict, "pub", &b_length);
  if (!salt || !B) return Fail(socket, "bad message (STATE_WAITING_SERVER_PUB)");
  // The salt is taken at whatever length the server sent; only the accepting side is held to 16
  // bytes.
  if (!MakeSession(false, salt, salt_length)) return Fail(socket, "SRP error (STATE_WAITING_SERVER_PUB)");
  Vector<uint8_t> A;
  if (!MakePublic(&A)) return Fail(socket, "SRP pub failed (STATE_WAITING_SERVER_PUB)");
  SrpBytes K;
  if (srp_compute_key(srp_.get(), &K, B, int(b_length)) != 0 || K.length() != kSrpKeyLength)
    return Fail(socket, "SRP compute key failed (STATE_WAITING_SERVER_PUB)");
  if (!SplitKey(K.data())) return Fail(socket, "SRP compute key failed (STATE_WAITING_SERVER_PUB)");
  SrpBytes M1;
  if (srp_respond(srp_.get(), &M1) != 0) return Fail(socket, "SRP compute key failed (STATE_WAITING_SERVER_PUB)");

  BencodedDict proof;
  set_bytes(proof, "pub", A.begin(), size_t(A.size()));
  set_bytes(proof, "resp", M1.data(), size_t(M1.length()));
  if (!SendMessage(proof, socket)) return Fail(socket, "SRP error (STATE_WAITING_SERVER_PUB)");
  state_ = STATE_WAITING_SERVER_RESP;
  return true;
}

// Accepting side: derives K from the client's A, installs the stream keys and checks M1 before
// answering with M2 and its own nonce. This side counts as established as soon as the answer is
// written.
bool SyncEncryptHandler::OnClientProof(BencEntity& dict, EncryptSocket* socket) {
  size_t a_length = 0, resp_length = 0;
  const uint8_t* A = string_of(dict, "pub", &a_length);
  const uint8_t* resp = string_of(dict, "resp", &resp_length);
  if (!A || !resp) return Fail(socket, "bad dict (STATE_WAITING_CLIENT_PUB)");
  SrpBytes K;
  if (srp_compute_key(srp_.get(), &K, A, int(a_length)) != 0 || K.length() != kSrpKeyLength)
    return Fail(socket, "SRP compute key failed (STATE_WAITING_CLIENT_PUB)");
  if (!SplitKey(K.data())) return Fail(socket, "SRP compute key failed (STATE_WAITING_CLIENT_PUB)");
  if (srp_verify(srp_.get(), resp, int(resp_length)) != 0)
    return Fail(socket, "failed to verify client hash (STATE_WAITING_CLIENT_PUB)");
  SrpBytes M2;
  if (srp_respond(srp_.get(), &M2) != 0) return Fail(socket, "failed to verify client hash (STATE_WAITING_CLIENT_PUB)");

  BencodedDict proof;
  set_bytes(proof, "nonce", own_nonce_, kSrpNonceLength);
  set_bytes(proof, "resp", M2.data(), size_t(M2.length()));
  if (!SendMessage(proof, socket)) return Fail(socket, "SRP error (STATE_WAITING_CLIENT_PUB)");
  state_ = STATE_ESTABLISHED;
  return true;
}

// Connecting side, last step: M2 is checked before the server's nonce is accepted as the receiving
// IV.
bool SyncEncryptHandler::OnServerProof(BencEntity& dict, EncryptSocket* socket) {
  size_t resp_length = 0, nonce_length = 0;
  const uint8_t* resp = string_of(dict, "resp", &resp_length);
  const uint8_t* nonce = string_of(dict, "nonce", &nonce_length);
  if (!resp || !nonce || nonce_length != kSrpNonceLength)
    return Fail(socket, "bad message (STATE_WAITING_SERVER_RESP)");
  if (srp_verify(srp_.get(), resp, int(resp_length)) != 0)
    return Fail(socket, "failed to verify server hash (STATE_WAITING_SERVER_RESP)");
  memcpy(peer_nonce_, nonce, kSrpNonceLength);
  memcpy(receive_.iv, peer_nonce_, kSrpNonceLength);
  state_ = STATE_ESTABLISHED;
  return true;
}

// Returns true while waiting for more bytes, and false only after Fail. Each pass handles one
// framed message for the current state. A read error is also routed through Fail, with the state's
// message.
bool SyncEncryptHandler::ProcessHandshake(EncryptSocket* socket) {
  // The exchange is lock-step, so a chunk normally holds at most one
  // message; bytes left after the last one are the first application bytes.
  while (state_ != STATE_ESTABLISHED) {
    BencEntity dict;
    ReadResult r = ReadMessage(&dict);
    if (r == kReadIncomplete) return true;
    bool ok = r == kReadMessage;
    switch (state_) {
      case STATE_BEGIN:
        // A hello is valid only on the accepting side; the connecting side never sits in this
        // state.
        if (role_ != kRoleAccepting) return Fail(socket, "bad message (STATE_BEGIN)");
        ok = ok ? OnHello(dict, socket) : Fail(socket, "bad message (STATE_BEGIN)");
        break;
      case STATE_WAITING_SERVER_PUB:
        ok = ok ? OnServerPublic(dict, socket) : Fail(socket, "bad message (STATE_WAITING_SERVER_PUB)");
        break;
      case STATE_WAITING_CLIENT_PUB:
        ok = ok ? OnClientProof(dict, socket) : Fail(socket, "bad dict (STATE_WAITING_CLIENT_PUB)");
        break;
      case STATE_WAITING_SERVER_RESP:
        ok = ok ? OnServerProof(dict, socket) : Fail(socket, "bad message (STATE_WAITING_SERVER_RESP)");
        break;
    }
    if (!ok) return false;
  }
  // Once established, bytes written during the handshake are sent, now encrypted, in the order
  // they were written.
  srp_.reset();  // the session's secrets are no longer needed
  FlushUnsent(socket);
  return true;
}

// ---------------------------------------------------------------------------
// Stream

void SyncEncryptHandler::FillKeystream(Keystream* ks) {
  // Produces kKeystreamBlock / 16 AES blocks from the current counter and IV. The counter then
  // grows by kKeystreamBlock, the value the next refill starts from.
  if (!AesCtrKeystream(&ks->cipher, ks->counter, ks->iv, ks->block, kKeystreamBlock / 16)) qv_assert(false);
  ks->counter += kKeystreamBlock;
  ks->position = 0;
}

// The keystream is consumed across calls: `position` counts the bytes already used in the block,
// and the block is refilled when it runs out. `in` may equal `out`, because each 8-byte word is
// read before it is written. For example, n = 13 goes as one 8-byte word, then 5 single bytes.
void SyncEncryptHandler::Xor(Keystream* ks, const uint8_t* in, uint8_t* out, size_t length) {
  while (length > 0) {
    if (ks->position == kKeystreamBlock) FillKeystream(ks);
    size_t n = kKeystreamBlock - ks->position;
    if (n > length) n = length;
    const uint8_t* k = ks->block + ks->position;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      memcpy(&a, in + i, 8);
      memcpy(&b, k + i, 8);
      a ^= b;
      memcpy(out + i, &a, 8);
    }
    for (; i < n; i++) out[i] = in[i] ^ k[i];
    ks->position += n;
    in += n;
    out += n;
    length -= n;
  }
}

void SyncEncryptHandler::SendEncrypted(const uint8_t* bytes, size_t length, EncryptSocket* socket) {
  // Pieces of at most one keystream block. A large piece is encrypted into a
  // buffer of its own that the socket queues as it is (one pass over the
  // bytes); a small one goes through the scratch buffer and is copied, so
  // that the queue does not fill with tiny buffers.
  while (length > 0) {
    size_t n = length < kKeystreamBlock ? length : kKeystreamBlock;
    // A piece of 4096 bytes or more gets a buffer of its own. If that allocation fails, the
    // scratch path is used instead, so the bytes are still sent.
    uint8_t* own = n >= kOwnBufferMin ? new (std::nothrow) uint8_t[n] : nullptr;
    if (own) {
      Xor(&send_, bytes, own, n);
      socket->write_raw_buffer(own, n);
    } else {
      scratch_.clear();
      uint8_t* out = scratch_.append_uninit(int64_t(n));
      Xor(&send_, bytes, out, n);
      socket->write_raw(out, n);
    }
    bytes += n;
    length -= n;
  }
}

// The buffer is moved out first, so unsent_ is empty while its bytes pass once through the
// established path. The plaintext copy is wiped afterwards.
void SyncEncryptHandler::FlushUnsent(EncryptSocket* socket) {
  if (unsent_.empty()) return;
  Vector<uint8_t> pending = std::move(unsent_);
  Encrypt(pending.begin(), size_t(pending.size()), socket, false);
  wipe(pending);
}

// With `hand_over`, `bytes` is a new[] buffer owned by this call: every path either deletes it or
// gives it to the socket through write_raw_buffer. On the connecting side, the first call, even
// with zero bytes, starts the handshake.
void SyncEncryptHandler::Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) {
  uint8_t* owned = hand_over ? const_cast<uint8_t*>(bytes) : nullptr;
  if (failed_) {
    delete[] owned;
    return;
  }
  if (state_ != STATE_ESTABLISHED) {
    // Bytes written before the handshake ends go out, in order, once it has.
    if (length) unsent_.append(bytes, int64_t(length));
    delete[] owned;
    if (role_ == kRoleConnecting && state_ == STATE_BEGIN) StartHandshake(socket);
    return;
  }
  if (length == 0) {
    delete[] owned;
    return;
  }
  if (data_mode_ == kDataPlain) {
    if (owned)
      socket->write_raw_buffer(owned, length);
    else
      socket->write_raw(bytes, length);
    return;
  }
  // A handed-over buffer is encrypted in place and queued as it is, with no copy.
  if (owned) {
    Xor(&send_, owned, owned, length);
    socket->write_raw_buffer(owned, length);
    return;
  }
  SendEncrypted(bytes, length, socket);
}

// Returns the bytes to hand to the application, decrypted where needed. The result may point into
// output_, so it stays valid only until the next call that touches output_.
const uint8_t* SyncEncryptHandler::Deliver(const uint8_t* bytes, size_t* length) {
  if (data_mode_ == kDataUndecided) {
    // Plain data is granted only where this side allows it, and only on a
    // whole classic header: a shorter first chunk that could still become
    // one waits, anything else is ciphertext.
    if (!allow_plain_) {
      data_mode_ = kDataEncrypted;
    } else {
      undecided_.append(bytes, int64_t(*length));
      size_t have = size_t(undecided_.size());
      // The chunk is judged together with every byte held back so far. After a decision, all held
      // bytes are delivered at once, as they are for plain data or decrypted in place otherwise.
      int classic = IsClassicHeader(undecided_.begin(), have);
      size_t cmp = have < kClassicHeaderLength ? have : kClassicHeaderLength;
      if (classic == 1) {
        data_mode_ = kDataPlain;
      } else if (classic == 2 && memcmp(undecided_.begin(), kClassicHeader, cmp) == 0) {
        *length = 0;
        return nullptr;
      } else {
        data_mode_ = kDataEncrypted;
      }
      output_ = std::move(undecided_);
      undecided_ = Vector<uint8_t>();
      bytes = output_.begin();
      *length = size_t(output_.size());
      if (data_mode_ == kDataPlain) return bytes;
      Xor(&receive_, output_.begin(), output_.begin(), *length);
      return output_.begin();
    }
  }
  if (data_mode_ == kDataPlain) return bytes;
  // Handshake leftovers already sit in output_ and are decrypted in place; any other input is
  // copied into output_ while it is decrypted.
  if (bytes == output_.begin()) {
    Xor(&receive_, output_.begin(), output_.begin(), *length);
    return output_.begin();
  }
  output_.clear();
  uint8_t* out = output_.append_uninit(int64_t(*length));
  Xor(&receive_, bytes, out, *length);
  return out;
}

// Decrypting straight into a caller's buffer is allowed only when the handshake is done and the
// mode is settled as encrypted. An undecided or plain mode refuses.
bool SyncEncryptHandler::DecryptsInto() const {
  return !failed_ && state_ == STATE_ESTABLISHED && data_mode_ == kDataEncrypted;
}

bool SyncEncryptHandler::DecryptInto(const uint8_t* bytes, size_t length, uint8_t* out) {
  if (!DecryptsInto()) return false;
  Xor(&receive_, bytes, out, length);
  return true;
}

// `*length` is zeroed first, so every null return reports no data. During the handshake, incoming
// bytes pile up in message_. Whatever follows the final message is passed on through Deliver as
// the first application bytes.
const uint8_t* SyncEncryptHandler::Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) {
  size_t n = *length;
  *length = 0;
  if (failed_) return nullptr;
  if (state_ != STATE_ESTABLISHED) {
    message_.append(bytes, int64_t(n));
    if (!ProcessHandshake(socket) || state_ != STATE_ESTABLISHED) return nullptr;
    // Whatever followed the last handshake message is application data.
    if (message_.empty()) return nullptr;
    output_ = std::move(message_);
    message_ = Vector<uint8_t>();
    *length = size_t(output_.size());
    return Deliver(output_.begin(), length);
  }
  if (n == 0) return nullptr;
  *length = n;
  return Deliver(bytes, length);
}
