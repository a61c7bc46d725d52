// The invited side of an invitation (see SlaveInvite.h). The owner may drop
// the invitation from within a callback: every callback is the last thing
// an operation does.
#include "identity/SlaveInvite.h"

#include <string_view>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/RsaKey.h"
#include "crypto/X509Cert.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/InviteCallbacks.h"
#include "identity/InviteMessages.h"
#include "identity/UserIdentity.h"
#include "net/NetworkState.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"

namespace {

// Category bits passed to every log_debug call in this file.
constexpr uint32_t kLog = 0x1;
// Inviting devices before this version close the connection instead of
// answering "pending".
constexpr uint32_t kPendingAnswerVersion = 2u << 24 | 3u << 16;

// Returns an empty view when the entity is not a dictionary or the key is missing. Otherwise the
// view points into the dictionary's own bytes, so it is valid only while that entity lives and is
// not changed.
std::string_view TextOf(BencEntity& dict, const char* key) {
  size_t n = 0;
  const char* p = dict.is_dict() ? dict.get_bytes(key, &n) : nullptr;
  return p ? std::string_view(p, n) : std::string_view();
}

// Builds {"m": m, "status": status}. A null status leaves the key out, as GetAccessMessage does
// with "get_access".
BencEntity Reply(const char* m, const char* status) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  if (status) d.set_string("status", status);
  return d;
}

// There are three outcomes. If the bytes are absent or empty, present is false and the result is
// null. If they are present but do not parse into a valid certificate, present is true and the
// result is null. Otherwise the certificate is returned. ManagedKey uses the flag to choose the
// rejection reason.
std::shared_ptr<X509SyncCertificate> Certificate(BencEntity& message, const char* key, bool* present) {
  size_t n = 0;
  const char* p = message.get_bytes(key, &n);
  *present = p && n > 0;
  if (!*present) return nullptr;
  auto cert = std::make_shared<X509SyncCertificate>(reinterpret_cast<const uint8_t*>(p), n);
  return cert->IsValid() ? cert : nullptr;
}

// Key bytes do not stay behind in freed memory.
void Scrub(void* bytes, size_t n) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
  // store just before the memory is released.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
  while (n--) *p++ = 0;
}

}  // namespace

// valid_till 0 is stored as kNoLimit, so Save never writes 0 and Load never has to convert it
// back.
SlaveInvite::SlaveInvite(const qstring& key_text, std::shared_ptr<UserIdentity> identity, const Vector<uint8_t>& share,
                         int64_t valid_till, const PeerID& master_peer, uint32_t master_version,
                         const DiscoverySettings* settings, SlaveInviteCallback* callback, bool use_mobile_proxy)
    : BaseInvite(key_text, settings, use_mobile_proxy),
      share_(share),
      identity_(std::move(identity)),
      callback_(callback),
      valid_till_(valid_till != 0 ? valid_till : kNoLimit),
      master_peer_(master_peer),
      master_version_(master_version) {
  // If the base did not accept the key text, discovery is not started and no request goes out.
  if (!valid_) return;
  CreateDiscovery();
  log_debug(kLog, "Invite[%s]: SlaveInvite created, master peer %s", short_id().c_str(),
            hex_encode(master_peer_.data(), PeerID::kSize).c_str());
}

// The base gets an empty key and no mobile proxy here. SetKey and use_mobile_proxy_ fill them in
// from the stored form below.
SlaveInvite::SlaveInvite(LoadTag, const BencEntity& stored_in, const DiscoverySettings* settings,
                         SlaveInviteCallback* callback)
    : BaseInvite(qstring(), settings, false), callback_(callback) {
  // TextOf and get_bytes take non-const entities, so the const_cast is needed. Nothing is written
  // to the entity.
  BencEntity& stored = const_cast<BencEntity&>(stored_in);
  std::string_view share = TextOf(stored, "share");
  share_.append(reinterpret_cast<const uint8_t*>(share.data()), int64_t(share.size()));
  if (const BencEntity* identity = stored.find("identity"); identity && identity->is_dict())
    identity_ = std::make_shared<UserIdentity>(*identity);
  std::string_view text = TextOf(stored, "invite");
  // Text longer than kMaxText is replaced by an empty key instead of being truncated.
  if (text.size() > kMaxText) text = std::string_view();
  SetKey(qstring(text.data(), text.size()));
  valid_till_ = stored.get_int64("valid_till", kNoLimit);
  // A missing state reads as kInactive. This differs from the constructor, which starts in
  // kWaiting.
  state_ = stored.get_int("state", kInactive);
  // An inactive or invalid invitation returns before master peer, proxy flag, version and
  // discovery are read. Those stay at their defaults.
  if (state_ == kInactive || !valid_) return;
  // The value is taken only when exactly PeerID::kSize bytes are stored. Otherwise master_peer_
  // stays zero, and any device may answer.
  if (const uint8_t* peer = stored.get_bytes_of_size("master_peer", PeerID::kSize)) master_peer_ = PeerID(peer);
  use_mobile_proxy_ = stored.get_int("use_mobile_proxy", 0) != 0;
  // Save writes the version as int64, and it is narrowed back to 32 bits here.
  master_version_ = uint32_t(stored.get_int64("master_version", 0));
  CreateDiscovery();
  log_debug(kLog, "Invite[%s]: SlaveInvite loaded, master peer %s", short_id().c_str(),
            hex_encode(master_peer_.data(), PeerID::kSize).c_str());
}

std::shared_ptr<SlaveInvite> SlaveInvite::Load(const BencEntity& stored, const DiscoverySettings* settings,
                                               SlaveInviteCallback* callback) {
  if (!stored.is_dict()) return nullptr;
  // The constructor is private, so make_shared cannot reach it. The object must still be owned by
  // a shared_ptr, because RequestThroughProxy relies on weak_from_this.
  return std::shared_ptr<SlaveInvite>(new SlaveInvite(LoadTag{}, stored, settings, callback));
}

SlaveInvite::~SlaveInvite() {
  // Every request still open is cancelled before the peers are released.
  for (const auto& p : peers_)
    if (SyncTcpReq* r = p->request.get()) r->Cancel();
}

// The bencoded dictionary is written by hand: "d", key/value pairs in the order below, then "e".
bool SlaveInvite::Save(SyncSerializer& out) const {
  out.WriteRaw("d");
  out.WriteString("invite");
  out.WriteString(GetKeyText().c_str());
  // An empty share is left out. Load then appends an empty view and gets an empty share_ again.
  if (!share_.empty()) {
    out.WriteString("share");
    out.WriteVector(share_);
  }
  out.WriteString("valid_till");
  out.WriteInt64(valid_till_);
  if (identity_) {
    out.WriteString("identity");
    // When the identity cannot be written, the output already holds part of the dictionary. The
    // caller must treat the whole save as failed.
    if (!identity_->Save(out)) return false;
  }
  out.WriteString("state");
  out.WriteInt(state_);
  out.WriteString("use_mobile_proxy");
  out.WriteInt(use_mobile_proxy_ ? 1 : 0);
  // A zero master peer is omitted. Load leaves master_peer_ zero when the key is absent.
  if (!master_peer_.IsZero()) {
    out.WriteString("master_peer");
    out.WriteBytes(master_peer_.data(), PeerID::kSize);
  }
  if (master_version_ != 0) {
    out.WriteString("master_version");
    out.WriteInt64(int64_t(master_version_));
  }
  out.WriteRaw("e");
  return true;
}

void SlaveInvite::SecondsTick() {
  // Only a waiting invitation expires. A pending one, whose request the inviting device already
  // has, keeps going past valid_till_.
  if (state_ == kWaiting && valid_till_ < seconds_clock()) {
    log_debug(kLog, "Invite[%s]: SlaveInvite expired", short_id().c_str());
    state_ = kExpired;
    if (callback_) callback_->OnInviteExpired(this);
    // The callback is the last step, and no request is made after expiry.
    return;
  }
  // RequestAccess itself does nothing unless the state is waiting or pending.
  if (NetworkState::GetInstance()->IsReachable()) RequestAccess();
}

BencEntity SlaveInvite::GetAccessMessage() const {
  BencEntity m = Reply("get_access", nullptr);
  BencEntity* identity = m.set_dict("identity");
  // If SavePublic fails part way, the partly written dictionary is replaced by an empty one. An
  // identity that cannot be written is sent as {}.
  if (identity_ && !identity_->SavePublic(*identity)) {
    m.erase("identity");
    m.set_dict("identity");
  }
  return m;
}

void SlaveInvite::RequestAccess() {
  // Asking stops once the invitation is approved, rejected, expired or inactive.
  if (state_ != kWaiting && state_ != kPending) return;
  const int64_t now = seconds_clock();
  BencEntity message = GetAccessMessage();
  for (const auto& p : peers_) {
    // A peer is skipped if it said "not_master", has no SyncPeer, already has an open request, or
    // was asked less than kRetrySeconds ago. last_request starts at 0, so the first ask is due at
    // once.
    if (p->not_master || !p->peer || p->request.get() || now - p->last_request < kRetrySeconds) continue;
    log_debug(kLog, "Invite[%s]: SlaveInvite requesting access from %A", short_id().c_str(), p->peer->GetAddress());
    // The timestamp is set before the open. A request that cannot be opened (null) still waits out
    // kRetrySeconds.
    p->last_request = now;
    p->request.reset(OpenRequest(*p, message));
  }
  // The proxy path needs identity_, which RequestThroughProxy dereferences. It is asked at most
  // once at a time and no more often than kRetrySeconds.
  if (use_mobile_proxy_ && identity_ && !proxy_in_flight_ && now - last_proxy_request_ > kRetrySeconds)
    RequestThroughProxy();
}

SyncTcpReq* SlaveInvite::OpenRequest(const InvitePeer& peer, const BencEntity& message) {
  SyncTcpReq* request = SyncTcpReq::Create(request_target(), key_, peer.peer);
  // If Create fails, null is returned and the peer keeps no request, so it is retried after
  // kRetrySeconds.
  if (!request) return nullptr;
  request->Connect(peer.peer->GetAddress(), peer.peer->GetTransport());
  request->SendMessage(message);
  return request;
}

void SlaveInvite::RequestThroughProxy() {
  // The timer restarts before anything can fail. An identity that cannot be saved is not retried
  // until the next period.
  last_proxy_request_ = seconds_clock();
  BencEntity identity;
  identity.init_dict();
  if (!identity_->SavePublic(identity)) return;
  CharBuffer bytes;
  identity.serialize_to(bytes);
  InviteFormParams params;
  params.emplace_back("invite", GetKeyText());
  // The public identity travels as hex text of its bencoded bytes.
  params.emplace_back("identity", hex_encode(bytes.begin(), size_t(bytes.size())));
  params.emplace_back("identity_id", url_encode(identity_->GetId().c_str()));
  // 64 bits: an invitation valid past 2038 is not sent as a negative time.
  params.emplace_back("valid_till", string_fmt("%Ld", valid_till_));
  params.emplace_back("push_token", "");
  AddInviteClientParams(params);
  if (!master_peer_.IsZero()) params.emplace_back("master_peer", hex_encode(master_peer_.data(), PeerID::kSize));
  // proxy_in_flight_ stays set until OnGetAccessResponse runs. The response message holds only a
  // weak pointer, so an invitation dropped before the answer arrives is not touched.
  proxy_in_flight_ = SendInviteProxyRequest("get_access.php", params,
                                            std::make_unique<GetAccessHttpResponseMessage>(weak_from_this()));
}

void SlaveInvite::OnGetAccessResponse(const uint8_t* body, size_t length, bool error) {
  // Any answer, including an error, clears the in-flight flag and restarts the retry period. The
  // next proxy ask therefore comes at least kRetrySeconds later.
  proxy_in_flight_ = false;
  last_proxy_request_ = seconds_clock();
  if (error || !body || length == 0) return;
  BencEntity reply;
  const char* begin = reinterpret_cast<const char*>(body);
  // If the body does not parse into a dictionary, it is logged and dropped. The state is not
  // changed.
  if (!reply.parse(begin, begin + length) || !reply.is_dict()) {
    log_debug(kLog, "Invite[%s]: SlaveInvite push proxy answer not understood", short_id().c_str());
    return;
  }
  // The proxy answers "nothing yet" with an empty dictionary: that is no end
  // of a connection.
  if (!reply.find("m")) return;
  // The any address stands for "through the push proxy" in HandleReply's logs and rejections.
  HandleReply(reply, SockAddr::any());
}

void SlaveInvite::OnPeerFound(const PeerID& id, const SockAddr& address, int32_t transport, bool direct,
                              uint32_t version, const Vector<uint8_t>& user_id) {
  // Once a master peer is known, only that id, or a device at a push-proxy address, is taken.
  if (!master_peer_.IsZero() && id != master_peer_ && !IsPushProxy(address)) return;
  std::shared_ptr<InvitePeer> found;
  // Peers are matched by id. A device reported again keeps its entry, request and timers, and only
  // its address is updated.
  for (const auto& p : peers_)
    if (p->peer && p->peer->GetId() == id) found = p;
  if (!found) {
    found = std::make_shared<InvitePeer>();
    found->peer = std::make_shared<SyncPeer>(id, 0);
    peers_.push_back(found);
  }
  log_debug(kLog, "Invite[%s]: SlaveInvite found peer %A", short_id().c_str(), address);
  found->peer->SetAddress(address, static_cast<TransportKind>(transport), direct, version, user_id);
  // The new or updated peer is asked at once if it is due.
  RequestAccess();
}

void SlaveInvite::OnPeerLost(const PeerID& id) {
  for (size_t i = 0; i < peers_.size(); i++) {
    if (!peers_[i]->peer || peers_[i]->peer->GetId() != id) continue;
    log_debug(kLog, "Invite[%s]: SlaveInvite lost peer %A", short_id().c_str(), peers_[i]->peer->GetAddress());
    // The open request is cancelled before the entry, which owns it, is erased. Only the first
    // entry with that id is removed.
    if (SyncTcpReq* r = peers_[i]->request.get()) r->Cancel();
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void SlaveInvite::OnRequest(SyncTcpReq* request, BencEntity& message) {
  std::string_view m = TextOf(message, "m");
  // At most 32 characters of the message name go into the log.
  const qstring shown(m.data(), m.size() > 32 ? 32 : m.size());
  // A "get_access" arriving here comes from another invited device. The answer is "not_master",
  // which the sender's OnRequest turns into never asking this device again.
  if (m == "get_access") {
    // Another invited device took this one for the inviting device.
    log_debug(kLog, "Invite[%s]: SlaveInvite got request '%s' from %A - replying with 'not_master'", short_id().c_str(),
              shown.c_str(), request->GetRemoteAddr());
    request->SendMessage(Reply("access", "not_master"));
    request->Shutdown();
    return;
  }
  std::shared_ptr<InvitePeer> owner;
  for (const auto& p : peers_)
    if (p->request.get() == request) owner = p;
  if (!owner) {
    log_debug(kLog, "Invite[%s]: SlaveInvite got request '%s' from unknown %A - ignoring", short_id().c_str(),
              shown.c_str(), request->GetRemoteAddr());
    request->Cancel();
    return;
  }
  // The address is copied first, because the request is not used after Cancel.
  const SockAddr from = request->GetRemoteAddr();
  request->Cancel();
  // Clearing the request lets RequestAccess open a new one once kRetrySeconds have passed since
  // last_request.
  owner->request.reset();
  if (m == "access" && TextOf(message, "status") == "not_master") {
    log_debug(kLog, "Invite[%s]: SlaveInvite got 'not_master' from %A", short_id().c_str(), from);
    owner->not_master = true;
    return;
  }
  HandleReply(message, from);
}

void SlaveInvite::HandleReply(BencEntity& message, const SockAddr& from) {
  // This is computed before any state change below.
  const bool asking = state_ == kWaiting || state_ == kPending;
  if (!message.is_dict() || !message.find("m")) {
    // A message without "m" is a connection that ended without an answer. Inviting devices older
    // than kPendingAnswerVersion (2 << 24 | 3 << 16 = 0x02030000) close instead of answering
    // "pending", so that is treated as pending. For example, master_version 0x02020000, or 0 when
    // it is unknown, moves kWaiting to kPending.
    if (state_ == kWaiting && master_version_ < kPendingAnswerVersion) state_ = kPending;
    log_debug(kLog, "Invite[%s]: SlaveInvite connection closed from %A", short_id().c_str(), from);
    return;
  }
  std::string_view m = TextOf(message, "m");
  // "pending" is taken only while still asking. A later "pending" cannot undo an approval or
  // rejection.
  if (m == "pending" && asking) {
    state_ = kPending;
    return;
  }
  if (m != "access" || !asking) {
    log_debug(kLog, "Invite[%s]: SlaveInvite unexpected reply from %A", short_id().c_str(), from);
    return;
  }
  size_t n = 0;
  const char* sealed = message.get_bytes("key", &n);
  // A non-empty "key" means a folder key encrypted to this identity. Without it the reply must
  // carry certificates and an ACL.
  std::shared_ptr<FolderKey> key = sealed && n > 0 ? UnmanagedKey(message, from) : ManagedKey(message, from);
  if (!key) return;
  // A key for another folder than the one the invitation named ends the invitation as rejected.
  if (!SameBytes(key->GetShareId(), share_)) {
    Reject(from, "bad share ID");
    return;
  }
  log_debug(kLog, "Invite[%s]: SlaveInvite access approved from %A (%s folder)", short_id().c_str(), from,
            key->GetKind() == FolderKey::kManaged ? "managed" : "unmanaged");
  // The state changes before the callback, which may drop the invitation.
  state_ = kApproved;
  if (callback_) callback_->OnInviteApproved(this, std::move(key));
}

std::shared_ptr<FolderKey> SlaveInvite::UnmanagedKey(BencEntity& message, const SockAddr& from) {
  size_t n = 0;
  const char* sealed = message.get_bytes("key", &n);
  std::shared_ptr<RSAPrivateKey> own = identity_ ? identity_->GetAccessPrivateKey() : nullptr;
  // Decryption uses the identity's access private key. A missing identity, a missing key and a
  // failed decryption all give an empty vector.
  Vector<uint8_t> text = own ? own->Decrypt(reinterpret_cast<const uint8_t*>(sealed), n) : Vector<uint8_t>();
  if (text.empty()) {
    Reject(from, "can't decrypt key");
    return nullptr;
  }
  qstring key_text(reinterpret_cast<const char*>(text.begin()), size_t(text.size()));
  // Each plaintext copy is zeroed as soon as the next form exists: the vector once the string
  // holds the text, and the string once the key is built.
  Scrub(text.begin(), size_t(text.size()));
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(key_text.c_str());
  Scrub(key_text.data(), key_text.size());
  if (!key || !key->IsValid()) {
    Reject(from, "failed to construct key");
    return nullptr;
  }
  return key;
}

std::shared_ptr<FolderKey> SlaveInvite::ManagedKey(BencEntity& message, const SockAddr& from) {
  bool present = false;
  std::shared_ptr<X509SyncCertificate> root = Certificate(message, "root_cert", &present);
  if (!present) return Refuse(from, "no root cert");
  if (!root) return Refuse(from, "failed to construct root cert");
  std::shared_ptr<X509SyncCertificate> access = Certificate(message, "access_cert", &present);
  if (!present) return Refuse(from, "no access cert");
  // The access certificate takes the identity's private key. The check below fails if either is
  // missing.
  if (access && identity_) access->SetPrivateKey(identity_->GetAccessPrivateKey());
  if (!access || !identity_ || !access->GetPrivateKey()) return Refuse(from, "failed to construct access cert");
  const BencEntity* entries = message.find("acl");
  if (!entries || !entries->is_list()) return Refuse(from, "no ACL");
  auto acl = std::make_shared<FolderACL>(root);
  // Every list item must be a dictionary that builds into an entry. One bad item refuses the whole
  // reply, and no partial ACL is used.
  for (int64_t i = 0; i < entries->list_size(); i++) {
    const BencEntity* dict = entries->list_at(i);
    std::shared_ptr<BaseACLEntry> entry = dict && dict->is_dict() ? acl->BuildEntry(*dict, true) : nullptr;
    if (!entry) return Refuse(from, "failed to construct ACL entry");
    acl->AddEntry(entry);
  }
  log_debug(kLog, "Invite[%s]: SlaveInvite applying ACL", short_id().c_str());
  acl->DumpEntries();
  // The whole list is verified against the root certificate before this device's access
  // certificate is checked against it for revocation.
  if (!acl->Verify(nullptr)) return Refuse(from, "failed to verify ACL");
  if (!acl->CheckAccessNotRevoked(*access)) return Refuse(from, "failed to verify access cert with ACL");
  // The key is built only after all checks pass, and the verified ACL is attached.
  auto key = std::make_shared<ManagedFolderKey>(identity_, root, access);
  key->SetACL(acl);
  return key;
}

std::shared_ptr<FolderKey> SlaveInvite::Refuse(const SockAddr& from, const char* reason) {
  // Reject runs its callback before this returns null. The callers return at once without touching
  // the invitation.
  Reject(from, reason);
  return nullptr;
}

void SlaveInvite::Reject(const SockAddr& from, const char* reason) {
  log_debug(kLog, "Invite[%s]: SlaveInvite access rejected from %A - %s", short_id().c_str(), from, reason);
  // This is a final state. HandleReply ignores every reply after it because asking is false.
  state_ = kRejected;
  if (callback_) callback_->OnInviteRejected(this);
}

void GetAccessHttpResponseMessage::Execute() {
  // If the invitation was dropped while the proxy request was in flight, the lock fails and the
  // answer is discarded.
  if (std::shared_ptr<SlaveInvite> invite = invite_.lock()) invite->OnGetAccessResponse(body_, length_, error_);
}
