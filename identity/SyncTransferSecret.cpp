// The hand-over of the master key (see SyncTransferSecret.h). The key and
// the texts exchanged never reach a log line.
#include "identity/SyncTransferSecret.h"

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderSetup.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"

namespace {

constexpr uint32_t kLog = 0x2000;

BencEntity Command(const char* m) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  return d;
}

// A text of the message, when it is there and not longer than `limit`.
bool TextOf(BencEntity& message, const char* key, size_t limit, qstring* out) {
  size_t n = 0;
  const char* p = message.get_bytes(key, &n);
  if (!p || n > limit) return false;
  out->assign(p, n);
  return true;
}

}  // namespace

// What requests under the transfer key hold: it goes before the object, so
// a request that outlives the object finds no receiver.
class SyncTransferSecret::Requests : public SyncTcpReqCallback {
 public:
  explicit Requests(SyncTransferSecret* owner) : owner_(owner) {}
  void OnRequest(SyncTcpReq* request, BencEntity& message) override { owner_->OnMessage(request, message); }

 private:
  SyncTransferSecret* owner_;
};

std::shared_ptr<SyncTransferSecret> SyncTransferSecret::CreateWithNewKey(SyncTransferSecretDelegate* delegate) {
  return Create(SyncSecret::GenerateV2(), delegate);
}

std::shared_ptr<SyncTransferSecret> SyncTransferSecret::Create(const qstring& key_text,
                                                               SyncTransferSecretDelegate* delegate) {
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(key_text.c_str());
  if (!key) {
    log_info(kLog | kLogDefaultBit, "Transfer Master Secret: no key");
    return nullptr;
  }
  return std::shared_ptr<SyncTransferSecret>(new SyncTransferSecret(std::move(key), delegate));
}

SyncTransferSecret::SyncTransferSecret(std::shared_ptr<FolderKey> key, SyncTransferSecretDelegate* delegate)
    : delegate_(delegate), key_(std::move(key)), requests_(std::make_shared<Requests>(this)) {
  // The transfer key's share is announced where only the user's own
  // devices listen, unless the user lets servers carry it.
  settings_.use_lan_broadcast = true;
  settings_.use_relay = settings_.use_tracker = g_settings.md_transfer_through_servers;
  const qstring& hosts = g_settings.folder_defaults_known_hosts;
  if (!hosts.empty()) {
    known_hosts_.SetEnabled(true);
    for (const auto& [host, port] : ParseDefaultKnownHosts(hosts.c_str()))
      if (!known_hosts_.Contains(host.c_str(), port)) known_hosts_.AddHost(host.c_str(), port);
  }
  CoreLock lock;
  discovery_ = std::make_unique<SyncDiscovery>(key_, this, requests_, &settings_);
}

SyncTransferSecret::~SyncTransferSecret() {
  CoreLock lock;
  // Releasing the discovery reports its peers lost: nobody hears of it.
  delegate_ = nullptr;
  finished_ = true;
  if (SyncTcpReq* r = current_.get()) r->Shutdown();
  current_.reset();
  requests_.reset();
  discovery_.reset();
}

qstring SyncTransferSecret::GetKeyText() const {
  std::shared_ptr<SyncSecret> secret = key_ ? key_->GetSecret() : nullptr;
  qv_assert(secret);
  return secret ? secret->GetText() : qstring();
}

int32_t SyncTransferSecret::SendSecret(const qstring& secret, const qstring& data) {
  log_info(kLog, "Transfer Master Secret: send secret");
  secret_ = secret;
  data_ = data;
  send_started_ = seconds_clock();
  return 0;
}

void SyncTransferSecret::SecondsTick() {
  if (finished_) return;
  if (discovery_) known_hosts_.Tick(*discovery_);
  if (!secret_.empty() && seconds_clock() >= send_started_ + kSendSeconds) {
    log_info(kLog | kLogDefaultBit, "Transfer Master Secret: time limit reached");
    if (SyncTcpReq* r = current_.get()) EndRequest(r);
    Finish(SE_UNKNOWN_ERROR);
  }
}

void SyncTransferSecret::OnPeerFound(const PeerID& peer, const SockAddr& address, int32_t transport, bool direct,
                                     uint32_t version, const Vector<uint8_t>& user_id) {
  // The receiving side never connects; the sending side hands the key to
  // the first device only.
  if (secret_.empty() || handed_over_ || finished_) return;
  log_info(kLog, "Transfer Master Secret: peer found");
  handed_over_ = true;
  peer_ = std::make_shared<SyncPeer>(peer, 0);
  peer_->SetAddress(address, static_cast<TransportKind>(transport), direct, version, user_id);
  SyncTcpReq* request = SyncTcpReq::Create(requests_, key_, peer_);
  current_.reset(request);
  request->Connect(address, transport);
  BencEntity message = Command("secret");
  message.set_string("secret", secret_.data(), static_cast<int64_t>(secret_.size()));
  message.set_string("data", data_.data(), static_cast<int64_t>(data_.size()));
  request->SendMessage(message);
}

void SyncTransferSecret::OnPeerLost(const PeerID&) {
  if (finished_) return;
  log_info(kLog, "Transfer Master Secret: peer lost");
  Finish(SE_UNKNOWN_ERROR);
}

void SyncTransferSecret::OnMessage(SyncTcpReq* request, BencEntity& message) {
  qv_assert(delegate_);
  qstring m;
  if (!message.is_dict() || !TextOf(message, "m", kMaxText, &m)) {
    // The request ended (or carried no command). A device that had the key
    // and did not confirm it keeps it: the key goes to nobody else.
    const bool ours = request == current_.get();
    EndRequest(request);
    if (ours && handed_over_) {
      log_info(kLog | kLogDefaultBit, "Transfer Master Secret: no answer to the hand-over");
      Finish(SE_UNKNOWN_ERROR);
    }
    return;
  }
  log_info(kLog, "Transfer Master Secret: process request '%s'", m.c_str());
  if (m == "secret" && secret_.empty()) {
    qstring secret, data;
    if (finished_) {
      // One key per transfer: a second one is not taken.
      EndRequest(request);
      return;
    }
    if (TextOf(message, "secret", kMaxText, &secret) && TextOf(message, "data", kMaxText, &data)) {
      if (delegate_) delegate_->OnSecretReceived(this, secret, data);
      request->SendMessage(Command("disconnect"));
      finished_ = true;
      EndRequest(request);
      if (delegate_) delegate_->OnTransferError(this, 0);
      return;
    }
  } else if (m == "disconnect") {
    EndRequest(request);
    Finish(0);
    return;
  }
  // Anything else (a key offered to the sending side, a key without its
  // texts) ends this request with an error; a sending side that handed the
  // key over is done.
  log_info(kLog | kLogDefaultBit, "Transfer Master Secret: incorrect command '%.32s'", m.c_str());
  EndRequest(request);
  if (handed_over_) {
    Finish(SE_MC_INVALID_MESSAGE);
  } else if (delegate_) {
    delegate_->OnTransferError(this, SE_MC_INVALID_MESSAGE);
  }
}

void SyncTransferSecret::EndRequest(SyncTcpReq* request) {
  if (request) request->Shutdown();
  if (request == current_.get()) current_.reset();
}

void SyncTransferSecret::Finish(int32_t code) {
  if (finished_) return;
  finished_ = true;
  if (delegate_) delegate_->OnTransferError(this, code);
}
