// Access list entries: signed form, hash, loading, version order and the
// kind-specific checks (see ACLEntry.h).
#include "identity/ACLEntry.h"

#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/X509Cert.h"
#include "foundation/Clock.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "identity/UserIdentity.h"
#include "platform/CommonCrypto.h"
#include "runtime/EventCounter.h"
#include "sync/PeerID.h"

namespace {

// Bytes of a value that must be a non-empty byte string; null otherwise.
const uint8_t* string_value(const BencEntity* value, size_t* length) {
  // Rejects a missing key, a non-string and an empty string alike, so every caller treats a
  // zero-length value as absent and never gets a pointer with length 0.
  if (!value || !value->is_string()) return nullptr;
  const char* bytes = value->get_bytes(length);
  return *length > 0 ? reinterpret_cast<const uint8_t*>(bytes) : nullptr;
}

// On failure `out` keeps what it held; on success it is replaced, not appended to.
bool read_bytes(const BencEntity& dict, const char* key, Vector<uint8_t>& out) {
  size_t length = 0;
  const uint8_t* bytes = string_value(dict.find(key), &length);
  if (!bytes) return false;
  out.clear();
  out.append(bytes, int64_t(length));
  return true;
}

bool same(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  // Two empty vectors are equal without calling memcmp.
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), size_t(a.size())) == 0);
}

// Unsigned bytes, a proper prefix first.
bool less_bytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  // Compares the common prefix, then the length: {1,2} is less than {1,2,3} (c is 0 and a is
  // shorter), while {2} is not less than {1,9} (memcmp is positive at the first byte).
  size_t n = size_t(a.size() < b.size() ? a.size() : b.size());
  int c = n ? memcmp(a.begin(), b.begin(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Common part

bool BaseACLEntry::SerializeMain(BencEntity& dict) const {
  if (!dict.is_dict()) dict.init_dict();
  dict.set_bytes("owner", owner_);
  dict.set_int64("otime", int64_t(otime_));
  dict.set_int64("time", time_);
  dict.set_int("state", state_);
  // The type goes into the signed keys, so a signature made for one kind of entry does not verify
  // when loaded as another.
  dict.set_int("type", GetType());
  return true;
}

bool BaseACLEntry::Serialize(BencEntity& dict, bool without_hash) const {
  if (!dict.is_dict()) dict.init_dict();
  BencEntity* main = dict.set_dict("main");
  SerializeMain(*main);
  BencEntity* signature = dict.set_dict("signature");
  signature->set_bytes("issuer", issuer_);
  signature->set_bytes("value", signature_);
  // UpdateHash passes true, so the hash is taken over main and signature but never over itself.
  if (!without_hash) dict.set_bytes("hash", hash_);
  return true;
}

// Sign and VerifySignature both work on these bytes, so everything SerializeMain writes, owner and
// owner time included, is covered by the signature.
CharBuffer BaseACLEntry::MainBytes() const {
  BencEntity main;
  main.init_dict();
  SerializeMain(main);
  CharBuffer bytes;
  main.serialize_to(bytes);
  return bytes;
}

bool BaseACLEntry::Sign(const X509SyncCertificate& signer) {
  // Checked before any field changes, so a signer without a key leaves the entry as it was.
  if (!signer.GetPrivateKey()) return false;
  PeerID me = PeerID::Own();
  // Owner and owner time are set before MainBytes because they belong to the signed dictionary;
  // the fresh counter value is what IsNewerThan compares between versions from one device.
  owner_.clear();
  owner_.append(me.data(), int64_t(kOwnerSize));
  otime_ = uint64_t(EventCounter::Next());
  CharBuffer bytes = MainBytes();
  Vector<uint8_t> signature = signer.Sign(reinterpret_cast<const uint8_t*>(bytes.begin()), size_t(bytes.size()));
  if (signature.size() == 0) return false;
  signature_ = signature;
  issuer_ = signer.GetSubjectId();
  return true;
}

// Run after every Sign, since the hash covers the new signature and issuer; the listener hears of
// the change only once the hash is current.
void BaseACLEntry::UpdateHash() {
  BencEntity dict;
  dict.init_dict();
  Serialize(dict, true);
  CharBuffer bytes;
  dict.serialize_to(bytes);
  SHA1Hasher sha;
  sha.update(bytes.begin(), size_t(bytes.size()));
  hash_.clear();
  hash_.append(sha.finish(), int64_t(SHA1Hasher::kDigestSize));
  if (listener_) listener_->OnEntryChanged(this);
}

bool BaseACLEntry::VerifySignature(const X509SyncCertificate& cert) const {
  if (signature_.size() == 0) return false;
  CharBuffer bytes = MainBytes();
  return cert.VerifySignature(reinterpret_cast<const uint8_t*>(bytes.begin()), size_t(bytes.size()), signature_.begin(),
                              size_t(signature_.size()));
}

// Versions from different devices are ordered by time, a tie by the larger hash; versions from one
// device by owner time. Example: both at time 500, local hash starting 0x07 and remote 0x03,
// less_bytes(remote, local) is true and the local copy wins.
bool BaseACLEntry::IsNewerThan(const BaseACLEntry& remote) const {
  if (!same(owner_, remote.owner_)) {
    if (time_ != remote.time_) return time_ > remote.time_;
    return less_bytes(remote.hash_, hash_);
  }
  // Equal owner times from one device count as not newer, so the remote copy is kept.
  if (otime_ == remote.otime_) {
    // One device never signs two versions with one owner time.
    qv_assert(otime_ != remote.otime_);
    return false;
  }
  return remote.otime_ < otime_;
}

bool BaseACLEntry::Create(const X509SyncCertificate& signer, int64_t time, bool now_when_zero) {
  state_ = kValid;
  // Time 0 with now_when_zero takes the current clock; a write entry passes false and keeps time
  // 0, so any file time not below 0 passes CheckFileEntry.
  time_ = time == 0 && now_when_zero ? seconds_clock() : time;
  if (!Sign(signer)) {
    log_info(kLogACL, "ACL[%04X]: cannot sign a new entry, the signer holds no private key", unsigned(short_id_));
    state_ = kInvalid;
    return false;
  }
  UpdateHash();
  return true;
}

bool BaseACLEntry::SetState(int state, const X509SyncCertificate& signer, int64_t time) {
  if (state == state_) return true;
  if (!signer.GetPrivateKey()) {
    log_info(kLogACL, "ACL[%04X]: cannot change the state of an entry, the signer holds no private key",
             unsigned(short_id_));
    return false;
  }
  // State and time are saved so that a failed Sign restores them; the hash is recomputed only on
  // success.
  int32_t old_state = state_;
  int64_t old_time = time_;
  state_ = state;
  time_ = time ? time : seconds_clock();
  if (!Sign(signer)) {
    state_ = old_state;
    time_ = old_time;
    return false;
  }
  UpdateHash();
  Dump();
  return true;
}

bool BaseACLEntry::Load(const BencEntity& dict, bool recompute_hash) {
  // Invalid from the start, so every early return below leaves the entry invalid.
  state_ = kInvalid;
  const BencEntity* main = dict.is_dict() ? dict.find("main") : nullptr;
  if (!main || !main->is_dict()) return false;
  // The owner is a device id: exactly 20 bytes, never read past a shorter one.
  size_t length = 0;
  const uint8_t* owner = string_value(main->find("owner"), &length);
  if (!owner || length != kOwnerSize) return false;
  const BencEntity* otime = main->find("otime");
  // Owner time 0 is the unset default, so an entry carrying it is refused.
  if (!otime || !otime->is_int() || otime->as_int64() == 0) return false;
  owner_.clear();
  owner_.append(owner, int64_t(kOwnerSize));
  otime_ = uint64_t(otime->as_int64());
  // The kind's own keys are read before the state is set, so an entry whose identity, certificate
  // or ids fail stays invalid.
  if (!LoadMain(*main)) return false;

  int32_t state = main->get_int("state", kInvalid);
  time_ = main->get_int64("time", 0);

  const BencEntity* signature = dict.find("signature");
  if (!signature || !signature->is_dict()) return false;
  if (!read_bytes(*signature, "issuer", issuer_) || !read_bytes(*signature, "value", signature_)) return false;

  // With recompute_hash the hash comes from the loaded content; otherwise the stored hash is taken
  // as is, and the entry gets its state only when that hash is a non-empty string.
  if (recompute_hash) {
    state_ = state;
    UpdateHash();
  } else {
    hash_.clear();
    const BencEntity* hash = dict.find("hash");
    size_t n = 0;
    if (const uint8_t* bytes = string_value(hash, &n)) {
      hash_.append(bytes, int64_t(n));
      state_ = state;
    }
  }
  return true;
}

void BaseACLEntry::Dump() const {
  Vector<uint8_t> id = GetId();
  unsigned tag = short_id_;
  log_info(kLogACL, "ACL[%04X]: entry: %B", tag, &id);
  // The owner is printed only when it is exactly 20 bytes; otherwise a null pointer is passed for
  // %H.
  log_info(kLogACL, "ACL[%04X]: type %d, t: %d, s: %d, o: %H, ot: %Lu", tag, GetType(), time_, state_,
           owner_.size() == int64_t(kOwnerSize) ? owner_.begin() : nullptr, otime_);
  log_info(kLogACL, "ACL[%04X]: issuer: %B, sig: %B", tag, &issuer_, &signature_);
}

// ---------------------------------------------------------------------------
// Access entries

AccessACLEntry::AccessACLEntry(std::shared_ptr<UserIdentity> identity, const X509SyncCertificate& signer, int64_t time)
    : identity_(std::move(identity)) {
  // An absent or invalid identity skips Create, so the entry stays at the default invalid state,
  // unsigned.
  if (identity_ && identity_->IsValid()) Create(signer, time, true);
}

AccessACLEntry::AccessACLEntry(const BencEntity& dict, bool recompute_hash) {
  if (!Load(dict, recompute_hash)) state_ = kInvalid;
}

Vector<uint8_t> AccessACLEntry::GetId() const { return identity_ ? identity_->GetIdBytes() : Vector<uint8_t>(); }

std::shared_ptr<BaseACLEntry> AccessACLEntry::Clone() const {
  return std::shared_ptr<AccessACLEntry>(new AccessACLEntry(*this));
}

bool AccessACLEntry::SerializeMain(BencEntity& dict) const {
  // The base keys are written even when this returns false for a missing identity or a failed
  // SavePublic.
  BaseACLEntry::SerializeMain(dict);
  return identity_ && identity_->SavePublic(dict);
}

bool AccessACLEntry::LoadMain(const BencEntity& main) {
  // Only the public form: whatever else a peer put beside it is not read.
  BencEntity pub;
  pub.init_dict();
  if (const BencEntity* name = main.find("name")) pub.insert("name", BencEntity(*name));
  if (const BencEntity* keys = main.find("public_keys")) pub.insert("public_keys", BencEntity(*keys));
  auto identity = std::make_shared<UserIdentity>(pub);
  if (!identity->IsValid()) return false;
  identity_ = std::move(identity);
  return true;
}

// ---------------------------------------------------------------------------
// Write and authority entries

bool RevocableACLEntry::Revoke(const X509SyncCertificate& signer, std::vector<Vector<uint8_t>> signatures,
                               int64_t time) {
  // Revocation is one-way: a second one is refused and asserted against, leaving the first
  // surviving list in place.
  if (state_ == kRevoked) {
    qv_assert(state_ != kRevoked);
    return false;
  }
  if (!signer.GetPrivateKey()) {
    Vector<uint8_t> id = GetId();
    log_info(kLogACL, "ACL[%04X]: cannot revoke entry %B, the signer holds no private key", unsigned(short_id_), &id);
    return false;
  }
  int32_t old_state = state_;
  int64_t old_time = time_;
  // The old list is moved out, not copied, and moved back if signing fails.
  std::vector<Vector<uint8_t>> old_signatures = std::move(valid_signatures_);
  state_ = kRevoked;
  time_ = time ? time : seconds_clock();
  // The surviving signatures are set before Sign because WriteValidSignatures puts them into the
  // signed main dictionary.
  valid_signatures_ = std::move(signatures);
  if (!Sign(signer)) {
    state_ = old_state;
    time_ = old_time;
    valid_signatures_ = std::move(old_signatures);
    return false;
  }
  UpdateHash();
  Dump();
  return true;
}

bool RevocableACLEntry::IsValidSignature(const uint8_t* bytes, size_t length) const {
  for (const Vector<uint8_t>& s : valid_signatures_)
    if (size_t(s.size()) == length && memcmp(s.begin(), bytes, length) == 0) return true;
  return false;
}

void RevocableACLEntry::WriteValidSignatures(BencEntity& main) const {
  // No key when the list is empty; ReadValidSignatures reads a missing key as an empty list, so
  // both forms load alike.
  if (valid_signatures_.empty()) return;
  BencEntity* list = main.set_list("valid_signatures");
  for (const Vector<uint8_t>& s : valid_signatures_) list->list_append_bytes(s);
}

bool RevocableACLEntry::ReadValidSignatures(const BencEntity& main) {
  // Cleared first, so the list holds only what this dictionary carries; unlike read_bytes, an
  // empty string is kept as a signature here.
  valid_signatures_.clear();
  const BencEntity* list = main.find("valid_signatures");
  if (!list) return true;
  if (!list->is_list()) return false;
  for (int64_t i = 0; i < list->list_size(); i++) {
    const BencEntity* item = list->list_at(i);
    if (!item || !item->is_string()) return false;
    size_t n = 0;
    const char* bytes = item->get_bytes(&n);
    Vector<uint8_t> s;
    s.append(reinterpret_cast<const uint8_t*>(bytes), int64_t(n));
    valid_signatures_.push_back(std::move(s));
  }
  return true;
}

WriteACLEntry::WriteACLEntry(const UserIdentity& identity, const X509SyncCertificate& signer) {
  uint8_t id[kIdSize];
  // Eight random bytes give the entry its table key, apart from the user id.
  CCRandomGenerateBytes(id, sizeof id);
  id_.append(id, int64_t(kIdSize));
  user_ = identity.GetIdBytes();
  // Time 0 is kept because now_when_zero is false; the entry is logged only when signing
  // succeeded.
  if (Create(signer, 0, false)) Dump();
}

WriteACLEntry::WriteACLEntry(const BencEntity& dict, bool recompute_hash) {
  if (!Load(dict, recompute_hash)) state_ = kInvalid;
}

std::shared_ptr<BaseACLEntry> WriteACLEntry::Clone() const {
  return std::shared_ptr<WriteACLEntry>(new WriteACLEntry(*this));
}

bool WriteACLEntry::SerializeMain(BencEntity& dict) const {
  BaseACLEntry::SerializeMain(dict);
  dict.set_bytes("id", id_);
  dict.set_bytes("user", user_);
  WriteValidSignatures(dict);
  return true;
}

bool WriteACLEntry::LoadMain(const BencEntity& main) {
  return read_bytes(main, "id", id_) && read_bytes(main, "user", user_) && ReadValidSignatures(main);
}

bool WriteACLEntry::CheckFileEntry(const SignableEntry& file) const {
  unsigned tag = short_id_;
  // A valid entry accepts file versions at or after its time: with time 100, a file at 100 passes
  // and one at 99 falls through to the log below.
  if (state_ == kValid && file.GetTime() >= time_) return true;
  if (state_ == kRevoked) {
    // A revoked entry accepts only file versions whose 64-byte signature was kept in the surviving
    // list at revocation.
    if (IsValidSignature(file.GetSignature(), 64)) return true;
    log_info(kLogACL, "ACL[%04X]: WriteEntry was revoked - \"%s\" fetime: %Lu, time: %Lu ", tag, file.GetPath().c_str(),
             uint64_t(file.GetTime()), uint64_t(time_));
    return false;
  }
  log_info(kLogACL, "ACL[%04X]: Failed to VerifyFileSignature - \"%s\" state: %d, fetime: %Lu, time: %Lu ", tag,
           file.GetPath().c_str(), state_, uint64_t(file.GetTime()), uint64_t(time_));
  return false;
}

AuthorityACLEntry::AuthorityACLEntry(std::shared_ptr<X509SyncCertificate> cert, const X509SyncCertificate& signer,
                                     int64_t time)
    : cert_(std::move(cert)) {
  if (cert_ && cert_->IsValid()) Create(signer, time, true);
}

AuthorityACLEntry::AuthorityACLEntry(const BencEntity& dict, bool recompute_hash) {
  if (!Load(dict, recompute_hash)) state_ = kInvalid;
}

Vector<uint8_t> AuthorityACLEntry::GetId() const { return cert_ ? cert_->GetSubjectId() : Vector<uint8_t>(); }

Vector<uint8_t> AuthorityACLEntry::GetUserId() const { return cert_ ? cert_->GetSubjectCN() : Vector<uint8_t>(); }

std::shared_ptr<BaseACLEntry> AuthorityACLEntry::Clone() const {
  return std::shared_ptr<AuthorityACLEntry>(new AuthorityACLEntry(*this));
}

bool AuthorityACLEntry::SerializeMain(BencEntity& dict) const {
  BaseACLEntry::SerializeMain(dict);
  SerializedBlob der = cert_ ? cert_->Serialize() : SerializedBlob();
  // Fails when there is no certificate, when serialisation reports a status or when it yields no
  // bytes; the base keys stay written.
  if (der.status != 0 || der.bytes.size() == 0) return false;
  dict.set_bytes("cert", der.bytes);
  WriteValidSignatures(dict);
  return true;
}

bool AuthorityACLEntry::LoadMain(const BencEntity& main) {
  size_t length = 0;
  const uint8_t* der = string_value(main.find("cert"), &length);
  if (!der) return false;
  // The DER bytes are parsed into a new certificate; an invalid one rejects the entry before cert_
  // is replaced.
  auto cert = std::make_shared<X509SyncCertificate>(der, length);
  if (!cert->IsValid()) return false;
  // Ids are cached on first use: take them now, on the thread that loads,
  // so that later readers on other threads only read.
  cert->GetSubjectId();
  cert->GetIssuerId();
  cert->GetSubjectCN();
  cert_ = std::move(cert);
  return ReadValidSignatures(main);
}

bool AuthorityACLEntry::VerifyEntry(const BaseACLEntry& entry) const {
  // The entry's signature must verify under this certificate first; a valid authority then vouches
  // for it outright.
  if (!cert_ || !entry.VerifySignature(*cert_)) return false;
  if (state_ != kRevoked) return true;
  // Once revoked, only entries whose signature value is in the surviving list still pass.
  const Vector<uint8_t>& value = entry.GetSignatureValue();
  return IsValidSignature(value.begin(), size_t(value.size()));
}
