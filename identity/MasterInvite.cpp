// The inviting side of an invitation (see MasterInvite.h).
#include "identity/MasterInvite.h"

#include <string_view>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/RsaKey.h"
#include "crypto/SyncSecret.h"
#include "crypto/X509Cert.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderACL.h"
#include "identity/FolderUsers.h"
#include "identity/InviteCallbacks.h"
#include "identity/InviteMessages.h"
#include "identity/UserIdentity.h"
#include "net/NetworkState.h"
#include "runtime/EventCounter.h"
#include "sync/SyncFolder.h"
#include "sync/SyncTcpReq.h"

namespace {

// The mask used by this file's debug logging.
constexpr uint32_t kLog = 0x1;

// Yields an empty view when the entity is not a dict or has no such key. The view points into the
// dict and is valid only while the dict lives.
std::string_view TextOf(const BencEntity& dict, const char* key) {
  size_t n = 0;
  const char* p = dict.is_dict() ? const_cast<BencEntity&>(dict).get_bytes(key, &n) : nullptr;
  return p ? std::string_view(p, n) : std::string_view();
}

bool HasKey(const BencEntity& dict, const char* key) { return dict.is_dict() && dict.find(key) != nullptr; }

// Nothing is written into dict when serialization fails or gives no bytes.
bool PutBlob(BencEntity& dict, const char* key, const ISerializable& value) {
  SerializedBlob blob = value.Serialize();
  if (blob.status != 0 || blob.bytes.empty()) return false;
  dict.set_bytes(key, blob.bytes);
  return true;
}

// The public half of a claimed identity: whatever else the requester sent
// (private keys included) is not kept in the access requests.
std::shared_ptr<UserIdentity> ClaimedIdentity(const BencEntity& request) {
  // Yields null when "identity" is missing or is not a dict, or when the identity is invalid
  // either before or after the public-only round trip.
  const BencEntity* stored = request.find("identity");
  if (!stored || !stored->is_dict()) return nullptr;
  UserIdentity claimed(*stored);
  BencEntity public_form;
  public_form.init_dict();
  if (!claimed.IsValid() || !claimed.SavePublic(public_form)) return nullptr;
  auto identity = std::make_shared<UserIdentity>(public_form);
  return identity->IsValid() ? identity : nullptr;
}

}  // namespace

// A validity_seconds of 0 or less gives kNoLimit; 3600 gives valid until now + 3600. An
// approve_count of 0 is stored as -1, which HandleGetAccess never decrements, so it never expires
// the invitation through the count.
MasterInvite::MasterInvite(const qstring& key_text, int64_t validity_seconds, int32_t access_permissions,
                           int32_t approve_count, int32_t ask_for_approval, const DiscoverySettings* settings,
                           SyncFolder* folder, MasterInviteCallback* callback, bool use_mobile_proxy)
    : BaseInvite(key_text, settings, use_mobile_proxy),
      valid_till_(validity_seconds > 0 ? seconds_clock() + validity_seconds : kNoLimit),
      access_permissions_(access_permissions),
      approve_count_(approve_count != 0 ? approve_count : -1),
      ask_for_approval_(ask_for_approval),
      folder_(folder),
      callback_(callback) {
  // Without a valid key no discovery is started.
  if (!valid_) return;
  CreateDiscovery();
  log_debug(kLog, "Invite[%s]: MasterInvite created", short_id().c_str());
}

MasterInvite::MasterInvite(LoadTag, const BencEntity& stored, const DiscoverySettings* settings, SyncFolder* folder,
                           MasterInviteCallback* callback)
    : BaseInvite(qstring(), settings, false), folder_(folder), callback_(callback) {
  // An over-long text is treated as empty, and SetKey then decides valid_.
  std::string_view text = TextOf(stored, "invite");
  if (text.size() > kMaxText) text = std::string_view();
  SetKey(qstring(text.data(), text.size()));
  access_permissions_ = stored.get_int("access_permissions", 0);
  // Only access_permissions is read for an invalid key; the remaining fields keep their defaults.
  if (!valid_) return;
  approve_count_ = stored.get_int("approve_count", -1);
  ask_for_approval_ = stored.get_int("ask_for_approval", 0);
  valid_till_ = stored.get_int64("valid_till", kNoLimit);
  use_mobile_proxy_ = stored.get_int("use_mobile_proxy", 0) != 0;
  // The last poll is dated 5 seconds in the past, so the first PollPushProxy comes that much
  // sooner.
  last_poll_ = seconds_clock() - 5;
  CreateDiscovery();
  log_debug(kLog, "Invite[%s]: MasterInvite loaded", short_id().c_str());
}

std::shared_ptr<MasterInvite> MasterInvite::Load(const BencEntity& stored, const DiscoverySettings* settings,
                                                 SyncFolder* folder, MasterInviteCallback* callback) {
  if (!stored.is_dict()) return nullptr;
  // A non-dict gives null. A dict with a bad key still gives an object, but its Save returns
  // false.
  return std::shared_ptr<MasterInvite>(new MasterInvite(LoadTag{}, stored, settings, folder, callback));
}

MasterInvite::~MasterInvite() = default;

// Writes the same keys that the loading constructor reads.
bool MasterInvite::Save(BencEntity& dict) const {
  if (!valid_) return false;
  if (!dict.is_dict()) dict.init_dict();
  qstring text = GetKeyText();
  dict.set_string("invite", text.c_str());
  dict.set_int64("valid_till", valid_till_);
  dict.set_int("approve_count", approve_count_);
  dict.set_int("access_permissions", access_permissions_);
  dict.set_int("ask_for_approval", ask_for_approval_);
  dict.set_int("use_mobile_proxy", use_mobile_proxy_ ? 1 : 0);
  return true;
}

// Expired once the time has passed or the approvals are used up; -1 never reaches 0.
bool MasterInvite::IsExpired() const { return valid_till_ < seconds_clock() || approve_count_ == 0; }

// For a direct connection, a message without "m", or an expired invitation, shuts the connection
// down with no reply. A reply that was built is sent and the connection shut down; anything else
// cancels the request.
void MasterInvite::OnRequest(SyncTcpReq* request, BencEntity& message) {
  if (!HasKey(message, "m") || IsExpired()) {
    request->Shutdown();
    return;
  }
  SockAddr from = request->GetRemoteAddr();
  // A push proxy relays the asking device's address. It is only shown with
  // the request: nothing is decided on it.
  if (IsPushProxy(from)) {
    // Only a relayed field of exactly 6 bytes is used.
    if (const uint8_t* relayed = message.get_bytes_of_size("remote_addr", 6)) {
      SockAddr asking;
      if (asking.from_compact(relayed, 6)) from = asking;
    }
  }
  BencEntity reply;
  HandleGetAccess(message, reply, from);
  if (reply.is_dict()) {
    request->SendMessage(reply);
    request->Shutdown();
    return;
  }
  log_debug(kLog, "Invite[%s]: canceling request - invalid access request", short_id().c_str());
  request->Cancel();
}

// Answers a "get_access" message by listing an AccessRequest for the claimed identity and filling
// reply according to its granted value: 1 means rejected, 0 means pending, any other value means
// approved. reply stays a non-dict whenever no answer is given.
void MasterInvite::HandleGetAccess(BencEntity& request, BencEntity& reply, const SockAddr& requester) {
  if (!HasKey(request, "m") || IsExpired()) return;
  std::string_view m = TextOf(request, "m");
  if (m != "get_access") {
    log_debug(kLog, "Invite[%s]: MasterInvite unexpected request from %A", short_id().c_str(), requester);
    return;
  }
  log_debug(kLog, "Invite[%s]: MasterInvite get_access from %A", short_id().c_str(), requester);
  std::shared_ptr<UserIdentity> identity = ClaimedIdentity(request);
  AccessRequestController* requests = AccessRequestController::Current();
  if (!identity || !folder_ || !requests) return;
  std::shared_ptr<AccessRequest> listed = requests->Add(std::make_shared<AccessRequest>(
      folder_, identity, access_permissions_, ask_for_approval_, requester, GetKeyText()));
  // The list refuses a new undecided request when the invitation already
  // has as many as it keeps: such a requester gets no answer.
  if (!listed) return;
  int32_t granted = listed->granted();
  if (granted == 1) {
    log_debug(kLog, "Invite[%s]: MasterInvite get_key from %A - rejected", short_id().c_str(), requester);
    reply.init_dict();
    reply.set_string("m", "access");
    reply.set_string("status", "rejected");
    return;
  }
  if (granted == 0) {
    log_debug(kLog, "Invite[%s]: MasterInvite get_key from %A - pending approval", short_id().c_str(), requester);
    reply.init_dict();
    reply.set_string("m", "pending");
    return;
  }
  BencEntity approved;
  approved.init_dict();
  approved.set_string("m", "access");
  approved.set_string("status", "approved");
  // A managed key is answered with certificates and access list entries; any other key is answered
  // with the folder secret sealed for the requester.
  const std::shared_ptr<FolderKey>& key = folder_->GetKey();
  bool given = false;
  if (key && key->GetKind() == FolderKey::kManaged) {
    // Without a certificate to issue from, nothing can be handed over: no
    // answer, and the requester asks again later.
    if (!AddManagedGrant(identity, listed, &granted, approved)) return;
    given = true;
  } else {
    given = AddUnmanagedKey(*identity, granted, approved);
  }
  reply = std::move(approved);
  // An approval this folder could not give (a read-write key from a
  // read-only folder) is answered as the requester expects, with an empty
  // key it cannot use, but it uses up nothing.
  if (!given) return;
  if (callback_) callback_->OnInviteUsed(this, identity, granted);
  // For example, with approve_count_ 2, the second approval actually given brings it to 0: the
  // invitation's requests are removed and IsExpired turns true.
  if (approve_count_ > 0 && --approve_count_ == 0) requests->RemoveByInvite(GetKeyText());
}

// Picks the secret text for the granted access: 3 needs a read-write secret, 5 needs a V3 secret
// and sends its encrypted text, and 2 sends the read-only text. Any other case leaves the text
// empty. The text is encrypted to the requester's access public key, and the method returns true
// only when both the text and the sealed bytes are non-empty.
bool MasterInvite::AddUnmanagedKey(const UserIdentity& requester, int32_t granted, BencEntity& reply) {
  std::shared_ptr<SyncSecret> secret = folder_->GetKey()->GetSecret();
  qstring text;
  if (secret) {
    if (granted == 3 && secret->IsReadWrite())
      text = secret->GetText();
    else if (granted == 5 && secret->IsV3())
      text = secret->GetEncryptedText();
    else if (granted == 2)
      text = secret->GetReadOnlyText();
  }
  if (text.empty())
    log_info(kLogDefaultBit, "Invite[%s]: no folder key matches the granted access %d", short_id().c_str(),
             int(granted));
  std::shared_ptr<RSAPublicKey> to = requester.GetAccessPublicKey();
  Vector<uint8_t> sealed =
      to ? to->Encrypt(reinterpret_cast<const uint8_t*>(text.c_str()), text.size()) : Vector<uint8_t>();
  reply.set_bytes("key", sealed);
  return !text.empty() && !sealed.empty();
}

// Issues an access certificate from the key's authority certificate, adding access, write and
// authority entries to the access list where the user has none. The reply gets the root
// certificate, the access certificate and an "acl" list with the authority chains of the entries
// collected.
bool MasterInvite::AddManagedGrant(const std::shared_ptr<UserIdentity>& requester,
                                   const std::shared_ptr<AccessRequest>& listed, int32_t* granted, BencEntity& reply) {
  const auto& key = static_cast<const ManagedFolderKey&>(*folder_->GetKey());
  auto* acl = dynamic_cast<FolderACL*>(folder_->GetAccessList().get());
  const Vector<uint8_t>& id = requester->GetIdBytes();
  if (!acl || !key.GetIdentity()) return false;
  // The owner identity of the key itself gets no access adjustment.
  if (!SameBytes(key.GetIdentity()->GetIdBytes(), id)) {
    std::shared_ptr<FolderUsersController> users = folder_->GetUsersController();
    std::shared_ptr<FolderUser> user = users ? users->FindUser(id) : nullptr;
    if (user) {
      // The requester's identity is only claimed: an invitation raises a
      // user the folder already has, it never lowers one (the owner's own
      // id sent by somebody else leaves the owner an owner).
      const int current = user->GetAccessType();
      if (listed->new_request() && current < *granted)
        folder_->SetUserAccess(user, *granted);
      else
        *granted = current;
    }
    // Clearing the new-request mark means a repeated ask from the same request no longer raises
    // the user.
    listed->ClearNewRequest();
  }
  std::shared_ptr<X509SyncCertificate> authority = key.GetAuthorityCertificate();
  if (!authority) {
    log_info(kLogDefaultBit, "Invite[%s]: no authority certificate to grant access with", short_id().c_str());
    return false;
  }
  const AccessListEntry* access = acl->FindAccessEntry(id);
  if (!access) {
    auto made = std::make_shared<AccessACLEntry>(requester, *authority, 0);
    if (made->GetState() != AccessListEntry::kValid) return false;
    acl->AddEntry(made);
    access = made.get();
  }
  std::shared_ptr<X509SyncCertificate> cert =
      X509SyncCertificate::CreateWithIssuer(*authority, requester->GetAccessPublicKey(), id.begin(), size_t(id.size()),
                                            false, uint64_t(EventCounter::Next()));
  if (!cert || !key.GetRootCertificate() || !PutBlob(reply, "root_cert", *key.GetRootCertificate()) ||
      !PutBlob(reply, "access_cert", *cert))
    return false;

  std::vector<const AccessListEntry*> entries;
  key.CollectAuthorityChain(access, entries);
  // A read-write or higher grant also sends a write entry, and an owner grant also sends an
  // authority entry, made from the requester's authority public key.
  if (*granted >= FolderUser::kReadWrite) {
    const AccessListEntry* write = acl->FindValidWriteEntryForUser(id);
    if (!write) {
      auto made = std::make_shared<WriteACLEntry>(*requester, *authority);
      if (made->GetState() != AccessListEntry::kValid) return false;
      acl->AddEntry(made);
      write = made.get();
    }
    key.CollectAuthorityChain(write, entries);
  }
  if (*granted == FolderUser::kOwner) {
    const AccessListEntry* owner = acl->FindValidAuthorityEntryForUser(id);
    if (!owner) {
      std::shared_ptr<X509SyncCertificate> ca =
          X509SyncCertificate::CreateWithIssuer(*authority, requester->GetAuthorityPublicKey(), id.begin(),
                                                size_t(id.size()), true, uint64_t(EventCounter::Next()));
      if (!ca) return false;
      auto made = std::make_shared<AuthorityACLEntry>(ca, *authority, 0);
      if (made->GetState() != AccessListEntry::kValid) return false;
      acl->AddEntry(made);
      owner = made.get();
    }
    key.CollectAuthorityChain(owner, entries);
  }
  // The chain of this key's own access entry is appended last.
  if (const AccessListEntry* own = key.FindAccessEntry()) key.CollectAuthorityChain(own, entries);

  BencEntity* list = reply.set_list("acl");
  for (const AccessListEntry* entry : entries) {
    const auto* e = dynamic_cast<const BaseACLEntry*>(entry);
    BencEntity d;
    d.init_dict();
    // An entry that is no BaseACLEntry, or that fails to serialize, fails the whole grant.
    if (!e || !e->Serialize(d, true)) return false;
    list->list_append(d);
  }
  return true;
}

// Asks the push proxy for requests that are waiting, at most once per kRetrySeconds, and only when
// the proxy is in use, the key is valid, the network is reachable and no poll is in flight.
// last_poll_ is set before sending, so a send that fails also waits out the interval.
void MasterInvite::PollPushProxy() {
  if (!use_mobile_proxy_ || !valid_ || !NetworkState::GetInstance()->IsReachable() || poll_in_flight_) return;
  const int64_t now = seconds_clock();
  if (now - last_poll_ <= kRetrySeconds) return;
  last_poll_ = now;
  InviteFormParams params;
  params.emplace_back("invite", GetKeyText());
  // 64 bits: an invitation valid past 2038 is not sent as a negative time.
  params.emplace_back("valid_till", string_fmt("%Ld", valid_till_));
  params.emplace_back("push_token", "");
  AddInviteClientParams(params);
  // The response holds only a weak pointer, so an invitation destroyed in the meantime ignores the
  // answer.
  poll_in_flight_ = SendInviteProxyRequest("get_pending_requests.php", params,
                                           std::make_unique<GetPendingHttpResponseMessage>(weak_from_this()));
}

void MasterInvite::OnPendingRequests(const uint8_t* body, size_t length, bool error) {
  poll_in_flight_ = false;
  // The interval is counted again from the answer, whatever it contained.
  last_poll_ = seconds_clock();
  if (error || !body || length == 0) return;
  BencEntity list;
  const char* begin = reinterpret_cast<const char*>(body);
  if (!list.parse(begin, begin + length) || !list.is_list()) {
    log_debug(kLog, "Invite[%s]: MasterInvite push proxy answer not understood", short_id().c_str());
    return;
  }
  for (int64_t i = 0; i < list.list_size(); i++) {
    BencEntity* question = list.list_at(i);
    if (!question || !question->is_dict()) continue;
    BencEntity reply;
    // Each queued request is handled as a direct one, but with no address; only requests that were
    // answered are reported back.
    HandleGetAccess(*question, reply, SockAddr::any());
    if (reply.is_dict()) ReportToProxy(*question, reply);
  }
}

// Sends the serialized reply, hex-encoded, with its "m" and "status" and the claimed identity id.
// The proxy's response is not handled.
void MasterInvite::ReportToProxy(const BencEntity& request, const BencEntity& reply) {
  std::shared_ptr<UserIdentity> identity = ClaimedIdentity(request);
  if (!identity) return;
  CharBuffer bytes;
  reply.serialize_to(bytes);
  InviteFormParams params;
  params.emplace_back("invite", GetKeyText());
  std::string_view m = TextOf(reply, "m"), status = TextOf(reply, "status");
  params.emplace_back("m", qstring(m.data(), m.size()));
  params.emplace_back("status", qstring(status.data(), status.size()));
  params.emplace_back("identity_id", identity->GetId());
  params.emplace_back("reply", hex_encode(bytes.begin(), size_t(bytes.size())));
  AddInviteClientParams(params);
  SendInviteProxyRequest("approve_request.php", params, nullptr);
}

void GetPendingHttpResponseMessage::Execute() {
  // The answer is dropped when the invitation no longer exists.
  if (std::shared_ptr<MasterInvite> invite = invite_.lock()) invite->OnPendingRequests(body_, length_, error_);
}
