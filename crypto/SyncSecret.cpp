// Folder key texts of the three generations (see SyncSecret.h).
#include "crypto/SyncSecret.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "crypto/ed25519/ed25519.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "platform/CommonCrypto.h"

namespace {

// 32 Base32 characters decode to 20 bytes, so each 33-character form (letter plus 32) carries 20;
// the 58 characters of the "E" form decode to 36.
constexpr size_t kKeyBytes = 20;         // read-write, v2 read-only, encrypted
constexpr size_t kV3ReadOnlyBytes = 36;  // commitment (20) + content key (16)
constexpr size_t kContentKeyBytes = 16;

// Cleansed before release so key bytes do not linger in freed memory; an empty vector skips the
// cleanse.
void wipe(Vector<uint8_t>& v) {
  if (v.size() > 0) OPENSSL_cleanse(v.begin(), size_t(v.size()));
  v.free();
}

Vector<uint8_t> bytes_of(const uint8_t* p, size_t n) {
  Vector<uint8_t> v;
  if (n) v.append(p, int64_t(n));
  return v;
}

Vector<uint8_t> keccak256(const Vector<uint8_t>& in, size_t keep) {
  Keccak256Hasher h;
  h.reset();
  h.update(in.begin(), size_t(in.size()));
  return bytes_of(h.finish(), keep);
}

Vector<uint8_t> sha1(const Vector<uint8_t>& in) {
  SHA1Hasher h;
  h.reset();
  h.update(in.begin(), size_t(in.size()));
  return bytes_of(h.finish(), SHA1Hasher::kDigestSize);
}

Vector<uint8_t> sha256(const uint8_t* p, size_t n) {
  SHA256Hasher h;
  h.reset();
  h.update(p, n);
  return bytes_of(h.finish(), SHA256Hasher::kDigestSize);
}

// The body of a text after its leading letter, decoded; empty unless it
// decodes to exactly `expected` bytes (a skipped blank or "-" inside a text of
// the right length would otherwise make a shorter, different key).
Vector<uint8_t> decode_body(const qstring& text, size_t expected) {
  Vector<uint8_t> v = base32_decode(text.c_str() + 1);
  // A wrong length wipes the result, and every caller treats the empty vector as rejecting the
  // whole text.
  if (size_t(v.size()) != expected) wipe(v);
  return v;
}

qstring letter_and_base32(char letter, const Vector<uint8_t>& bytes) {
  const char prefix[2] = {letter, 0};
  qstring text(prefix);
  text += base32_encode(bytes);
  return text;
}

// Twenty random bytes give 32 Base32 characters, so each generated text is 33 characters, the
// length the matching constructor demands.
qstring generate(char letter) {
  uint8_t raw[kKeyBytes];
  // A failed random source yields an empty text rather than a key from other bytes.
  if (CCRandomGenerateBytes(raw, sizeof(raw)) != kCCSuccess) {
    log_crypto_failure();
    return qstring();
  }
  Vector<uint8_t> v = bytes_of(raw, sizeof(raw));
  OPENSSL_cleanse(raw, sizeof(raw));
  qstring text = letter_and_base32(letter, v);
  wipe(v);
  return text;
}

}  // namespace

const char* SyncSecretTypeName(uint32_t type) {
  switch (type) {
    case kSecretInvalid: return "invalid";
    case kSecretReadWrite: return "read-write";
    case kSecretReadOnly: return "read-only";
    case kSecretInvitation: return "invitation";
    case kSecretEncrypted: return "encrypted";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------- base

std::shared_ptr<SyncSecret> SyncSecret::Parse(const char* text) {
  // Order decides texts that fit two shapes: a 59-character text starting "E" that Base32-decodes
  // to 36 bytes is taken as third-generation read-only even if it could also pass as
  // first-generation Base64.
  if (!text) return nullptr;
  std::shared_ptr<SyncSecret> s = std::make_shared<SyncSecret_v3>(text);
  if (s->IsValid()) return s;
  s = std::make_shared<SyncSecret_v2>(text);
  if (s->IsValid()) return s;
  s = std::make_shared<SyncSecret_v1>(text);
  if (s->IsValid()) return s;
  return nullptr;
}

qstring SyncSecret::GenerateV3() { return generate('D'); }
qstring SyncSecret::GenerateMaster() { return generate('M'); }
qstring SyncSecret::GenerateV2() { return generate('A'); }
qstring SyncSecret::GenerateInvitation() { return generate('C'); }

qstring SyncSecret::GetShortId(const SyncSecret& secret) {
  const Vector<uint8_t>& id = secret.share_id_;
  // A share id shorter than two bytes, as with an invalid key, gives "0000"; otherwise a share id
  // ending 0x3A 0x07 gives "3A07".
  if (id.size() < 2) return qstring("0000");
  return string_fmt("%02X%02X", unsigned(id[id.size() - 2]), unsigned(id[id.size() - 1]));
}

SyncSecret::~SyncSecret() {
  wipe(read_write_);
  wipe(read_only_);
  wipe(share_key_);
  OPENSSL_cleanse(key_text_.data(), key_text_.size());
}

bool SyncSecret::IsMasterKey() const {
  // Only the third generation accepts a 33-character text starting "M", so this is true only for
  // those keys.
  return type_ == kSecretReadWrite && key_text_.size() == 33 && key_text_[0] == 'M';
}

qstring SyncSecret::WithAddress(const qstring& text) const {
  // With a host the port is always written, so a suffix without a port comes back as ":0".
  if (host_.empty()) return text;
  return string_fmt("%s@%s:%d", text.c_str(), host_.c_str(), int(port_));
}

qstring SyncSecret::GetText() const { return WithAddress(key_text_); }

qstring SyncSecret::GetReadOnlyText() const {
  qstring text = MakeReadOnlyText();
  return text.empty() ? text : WithAddress(text);
}

void SyncSecret::SplitAddress(const char* text) {
  host_.clear();
  port_ = 0;
  const char* at = strchr(text, '@');
  if (!at) {
    key_text_ = text;
    return;
  }
  // Everything before the first "@" is the key text, even when the host below is rejected and host
  // and port stay unset.
  key_text_ = qstring(text, size_t(at - text));
  const char* rest = at + 1;
  const char* colon = strchr(rest, ':');
  size_t host_length = colon ? size_t(colon - rest) : strlen(rest);
  // A host that could not be a name or an address (control characters, line
  // breaks, over 253 bytes) would reach proxy requests: treat it as none.
  if (!is_host_name_text(rest, host_length)) return;
  host_ = qstring(rest, host_length);
  if (colon) {
    // Leading decimal digits as the C library reads them; the low 16 bits.
    long long value = strtoll(colon + 1, nullptr, 10);
    // For example ":70000" gives 70000 & 0xFFFF = 4464, ":-1" gives 65535, and ":" or ":abc" gives
    // 0.
    port_ = uint16_t(static_cast<unsigned long long>(value) & 0xFFFF);
  }
}

// ---------------------------------------------------------------- first generation

SyncSecret_v1::SyncSecret_v1(const char* text) {
  SplitAddress(text);
  size_t L = key_text_.size();
  Vector<uint8_t> bytes;
  uint32_t type = kSecretInvalid;
  // Each branch is chosen by length alone except this one; a 33-character text not starting "R"
  // matches none and stays invalid.
  if (L == 33 && key_text_[0] == 'R') {
    type = kSecretReadOnly;
    bytes = base32_decode(key_text_.c_str() + 1);
  } else if (L == 16) {
    type = kSecretInvitation;
    bytes = base32_decode(key_text_.c_str());
  } else if (L == 32) {
    type = kSecretReadWrite;
    bytes = base32_decode(key_text_.c_str());
  } else if (L >= 41) {
    Vector<uint8_t> buf;
    buf.append_uninit(int64_t(L));
    int n = base64_decode(buf.begin(), L, key_text_.c_str(), L);
    // At least one byte must follow "RONLY" here, and the minimum of 10 bytes below then applies
    // to the bytes after it.
    if (n >= 6 && memcmp(buf.begin(), "RONLY", 5) == 0) {
      type = kSecretReadOnly;
      bytes = bytes_of(buf.begin() + 5, size_t(n - 5));
    } else {
      type = kSecretReadWrite;
      if (n > 0) bytes = bytes_of(buf.begin(), size_t(n));
    }
    wipe(buf);
  }
  // Fewer than 10 decoded bytes rejects any form; a 16-character invitation decodes to exactly 10.
  if (type == kSecretInvalid || bytes.size() < 10) {
    wipe(bytes);
    return;
  }
  type_ = type;
  if (type == kSecretReadWrite) {
    // Per chunk of up to 32 bytes, as many leading bytes of its SHA-256.
    for (int64_t at = 0; at < bytes.size(); at += 32) {
      // For 40 decoded bytes: the full digest of bytes 0..32, then the first 8 bytes of the digest
      // of bytes 32..40, giving a 40-byte share key.
      size_t n = size_t(bytes.size() - at < 32 ? bytes.size() - at : 32);
      Vector<uint8_t> digest = sha256(bytes.begin() + at, n);
      share_key_.append(digest.begin(), int64_t(n));
    }
  } else {
    // Read-only and invitation texts carry the share key itself, so a read-only text made from a
    // read-write key decodes back to the same share key.
    share_key_ = bytes;
  }
  wipe(bytes);
  share_id_ = sha256(share_key_.begin(), size_t(share_key_.size()));
}

qstring SyncSecret_v1::MakeReadOnlyText() const {
  qv_assert(IsReadWrite());
  if (type_ != kSecretReadWrite && type_ != kSecretReadOnly) return qstring();
  // "R" + Base32 reads back as a read-only key only for a 20-byte share key
  // (33 characters); any other size takes the Base64 "RONLY" form, which
  // reads back only from 41 characters on (26 bytes and more). A custom
  // secret whose text decodes shorter (an inner "=" or blanks in it) has no
  // read-only text that reads back: answer none rather than a text that is
  // no key at all.
  if (share_key_.size() != 20) {
    // "RONLY" leads the bytes so the constructor's Base64 branch recognises the text as read-only.
    Vector<uint8_t> raw = bytes_of(reinterpret_cast<const uint8_t*>("RONLY"), 5);
    raw.append(share_key_.begin(), share_key_.size());
    size_t n = 0;
    char* b64 = base64_encode(raw.begin(), size_t(raw.size()), &n, false, false);
    wipe(raw);
    if (!b64) return qstring();
    qstring text = n >= 41 ? qstring(b64, n) : qstring();
    OPENSSL_cleanse(b64, n);
    free(b64);
    return text;
  }
  // A 20-byte share key gives "R" plus 32 characters, the 33-character read-only shape.
  return letter_and_base32('R', share_key_);
}

// ---------------------------------------------------------------- Ed25519 pair

SyncSecretSigned::~SyncSecretSigned() { wipe(private_key_); }

bool SyncSecretSigned::MakeKeyPair() {
  uint8_t pub[32], priv[64];
  // Seeds longer than 32 bytes are refused; a failed library call also returns false and leaves
  // both keys unset.
  if (read_write_.size() > 32 || !ed25519_create_keypair(read_write_.begin(), size_t(read_write_.size()), pub, priv))
    return false;
  public_key_ = bytes_of(pub, sizeof(pub));
  private_key_ = bytes_of(priv, sizeof(priv));
  OPENSSL_cleanse(priv, sizeof(priv));
  return true;
}

Vector<uint8_t> SyncSecretSigned::Sign(const uint8_t* digest, size_t length) const {
  Vector<uint8_t> sig;
  qv_assert(IsReadWrite());
  // A null digest is allowed only with length 0; a key that is not read-write always gets an empty
  // signature.
  if (!IsReadWrite() || private_key_.size() != 64 || (!digest && length)) return sig;
  uint8_t out[64];
  if (ed25519_sign(digest, length, private_key_.begin(), out)) sig = bytes_of(out, sizeof(out));
  return sig;
}

bool SyncSecretSigned::Verify(const uint8_t* digest, size_t length, const uint8_t* signature,
                              size_t signature_length) const {
  qv_assert(public_key_.size() == 32);
  // A read-only key has no public key until SetPublicKey accepts one, so before that it rejects
  // every signature; signatures must be exactly 64 bytes.
  if (public_key_.size() != 32 || !signature || signature_length != 64 || (!digest && length)) return false;
  return ed25519_verify(digest, length, signature, public_key_.begin());
}

// ---------------------------------------------------------------- second generation

SyncSecret_v2::SyncSecret_v2(const char* text) {
  SplitAddress(text);
  if (key_text_.size() != 33) return;
  switch (key_text_[0]) {
    case 'A':
      read_write_ = decode_body(key_text_, kKeyBytes);
      if (read_write_.empty() || !MakeKeyPair()) return;
      type_ = kSecretReadWrite;
      // The read-only bytes commit to the public key, so a read-only holder can later check a
      // presented key with SetPublicKey.
      read_only_ = sha1(public_key_);
      break;
    case 'B':
      read_only_ = decode_body(key_text_, kKeyBytes);
      if (read_only_.empty()) return;
      type_ = kSecretReadOnly;
      break;
    case 'C':
      share_key_ = decode_body(key_text_, kKeyBytes);
      if (share_key_.empty()) return;
      type_ = kSecretInvitation;
      break;
    default: return;
  }
  // Read-write and read-only keys of one folder both use the read-only bytes as share key, so they
  // share an id; an invitation keeps its own 20 bytes.
  if (!read_only_.empty()) share_key_ = read_only_;
  if (share_key_.size() >= 20) share_id_ = sha1(share_key_);
}

bool SyncSecret_v2::SetPublicKey(const uint8_t* key, size_t length) {
  qv_assert(type_ == kSecretReadOnly && length == 32);
  if (type_ != kSecretReadOnly || length != 32 || !key) return false;
  Vector<uint8_t> candidate = bytes_of(key, length);
  Vector<uint8_t> digest = sha1(candidate);
  // The candidate must hash to the read-only bytes; CRYPTO_memcmp compares in time independent of
  // where the bytes differ.
  if (CRYPTO_memcmp(digest.begin(), read_only_.begin(), kKeyBytes) != 0) return false;
  public_key_ = candidate;
  return true;
}

Vector<uint8_t> SyncSecret_v2::GetPublicKey() const {
  qv_assert(type_ == kSecretReadWrite || type_ == kSecretReadOnly);
  return public_key_;
}

qstring SyncSecret_v2::MakeReadOnlyText() const {
  qv_assert(IsReadWrite());
  qv_assert(!read_only_.empty());
  if (read_only_.empty()) return qstring();
  return letter_and_base32('B', read_only_);
}

// ---------------------------------------------------------------- third generation

SyncSecret_v3::SyncSecret_v3(const char* text) {
  SplitAddress(text);
  size_t L = key_text_.size();
  char c = L ? key_text_[0] : 0;
  // Lengths pick the form: 33 characters for "D", "M" and "F" (20 bytes), 59 for "E" (36 bytes).
  if ((c == 'D' || c == 'M') && L == 33) {
    read_write_ = decode_body(key_text_, kKeyBytes);
    if (read_write_.empty() || !MakeKeyPair()) return;
    type_ = kSecretReadWrite;
    read_only_ = keccak256(public_key_, 20);
    Vector<uint8_t> content = keccak256(read_write_, kContentKeyBytes);
    // The read-only bytes are 36: 20 of commitment to the public key, then 16 of content key from
    // the read-write bytes.
    read_only_.append(content.begin(), content.size());
    wipe(content);
  } else if (c == 'E' && L == 59) {
    read_only_ = decode_body(key_text_, kV3ReadOnlyBytes);
    if (read_only_.empty()) return;
    type_ = kSecretReadOnly;
  } else if (c == 'F' && L == 33) {
    encrypted_ = decode_body(key_text_, kKeyBytes);
    if (encrypted_.empty()) return;
    type_ = kSecretEncrypted;
  } else {
    return;
  }
  // For read-write and read-only keys the encrypted bytes are the 20-byte commitment, so an "F"
  // text made from either decodes to the same bytes.
  if (!read_only_.empty()) encrypted_ = bytes_of(read_only_.begin(), kKeyBytes);
  // All three forms use the encrypted bytes as share key, so every holder of one folder gets the
  // same share id.
  if (!encrypted_.empty()) share_key_ = encrypted_;
  if (share_key_.size() >= 20) share_id_ = keccak256(share_key_, 20);
}

SyncSecret_v3::~SyncSecret_v3() { wipe(encrypted_); }

qstring SyncSecret_v3::GetEncryptedText() const {
  if (encrypted_.empty()) return qstring();
  return WithAddress(letter_and_base32('F', encrypted_));
}

bool SyncSecret_v3::SetPublicKey(const uint8_t* key, size_t length) {
  qv_assert((type_ == kSecretReadOnly || type_ == kSecretEncrypted) && length == 32);
  if ((type_ != kSecretReadOnly && type_ != kSecretEncrypted) || length != 32 || !key) return false;
  Vector<uint8_t> candidate = bytes_of(key, length);
  Vector<uint8_t> digest = keccak256(candidate, kKeyBytes);
  // The check is against the 20-byte commitment, which read-only and encrypted keys both hold; the
  // size test guards the compare.
  if (encrypted_.size() != int64_t(kKeyBytes) || CRYPTO_memcmp(digest.begin(), encrypted_.begin(), kKeyBytes) != 0)
    return false;
  public_key_ = candidate;
  return true;
}

Vector<uint8_t> SyncSecret_v3::GetPublicKey() const {
  qv_assert(type_ == kSecretReadWrite || type_ == kSecretReadOnly || type_ == kSecretEncrypted);
  return public_key_;
}

Vector<uint8_t> SyncSecret_v3::GetContentKey() const {
  qv_assert(CanEncrypt());
  // Only the 36 read-only bytes carry the content key, in bytes 20 to 36; an encrypted key has
  // none and gets an empty vector.
  if (read_only_.size() != int64_t(kV3ReadOnlyBytes)) return Vector<uint8_t>();
  return bytes_of(read_only_.begin() + kKeyBytes, kContentKeyBytes);
}

qstring SyncSecret_v3::MakeReadOnlyText() const {
  qv_assert(IsReadWrite());
  qv_assert(!read_only_.empty());
  if (read_only_.empty()) return qstring();
  return letter_and_base32('E', read_only_);
}
