// The management console client (see ManagementClient.h).
#include "reports/ManagementClient.h"

#include <mutex>
#include <utility>

#include "crypto/FolderKey.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/network.h"
#include "platform/ComputerName.h"
#include "platform/OSInfo.h"
#include "platform/UserAccount.h"
#include "reports/EventsReporter.h"
#include "reports/ManagementMessages.h"
#include "runtime/CoreLock.h"
#include "runtime/StateSaveRequest.h"
#include "sync/FolderConfig.h"
#include "sync/FolderMessages.h"
#include "sync/FolderRegistry.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncTcpReq.h"

namespace {

// The log category Log and Info check before they format anything.
constexpr uint32_t kLogMask = 0x10000000;

// The name of the server this device is managed by, for the folder
// configuration's console domain.
std::mutex g_host_name_mutex;
// Read and written only under g_host_name_mutex; set from the settings' host in the constructor
// and emptied in the destructor.
qstring g_host_name;

qstring current_host_name() {
  std::lock_guard<std::mutex> lock(g_host_name_mutex);
  return g_host_name;
}

void set_host_name(const qstring& name) {
  std::lock_guard<std::mutex> lock(g_host_name_mutex);
  g_host_name = name;
}

const char* state_name(int32_t state) {
  switch (state) {
    case ManagedClient::kNotConfigured: return "NOT_CONFIGURED";
    case ManagedClient::kNotConnected: return "NOT_CONNECTED";
    case ManagedClient::kConnecting: return "CONNECTING";
    case ManagedClient::kConnected: return "CONNECTED";
    default: return "UNKNOWN";
  }
}

// Empty when the key is missing or not a string; the bytes are copied with their length, not up to
// a zero.
qstring text_of(const BencEntity& dict, const char* key) {
  const BencEntity* v = dict.find(key);
  size_t n = 0;
  const char* p = v && v->is_string() ? v->get_bytes(&n) : nullptr;
  return p ? qstring(std::string(p, n)) : qstring();
}

}  // namespace

template <typename... A>
void ManagedClient::Log(const char* fmt, const A&... args) const {
  // Nothing is formatted unless the category is wanted; each line carries the state name and the
  // current policy id.
  if (!log_debug_wanted(kLogMask)) return;
  qstring text = string_fmt(fmt, args...);
  log_debug(kLogMask, "ManagedClient[%s][%Ld]: %s", StateName(), context_.policy_id, text.c_str());
}

template <typename... A>
void ManagedClient::Info(const char* fmt, const A&... args) const {
  if (!log_info_wanted(kLogMask)) return;
  qstring text = string_fmt(fmt, args...);
  log_info(kLogMask, "ManagedClient[%s][%Ld]: %s", StateName(), context_.policy_id, text.c_str());
}

std::unique_ptr<ManagedClient> ManagedClient::Create(std::shared_ptr<const ManagementServerSettings> settings,
                                                     ManagedClientHost* host,
                                                     std::unique_ptr<ManagementTransport> transport) {
  // Null for missing settings or an empty host, and, per the next check, for a server neither
  // pinned by fingerprint nor exempted by disable_cert_check.
  if (!settings || settings->host.empty()) return nullptr;
  bool pinned = settings->fingerprint && !settings->fingerprint->empty();
  if (!pinned && !settings->disable_cert_check) {
    // Policies can remove folders and their files: the server must be the
    // one the configuration names, never whoever answers on the way.
    log_error(
        "ManagedClient: not started: the \"management_server\" section has no "
        "\"cert_authority_fingerprint\"; set it to the SHA-256 fingerprint of the server's "
        "certificate");
    return nullptr;
  }
  // Without a transport from the caller, the TLS one is made.
  if (!transport) transport = MakeTlsManagementTransport();
  return std::unique_ptr<ManagedClient>(new ManagedClient(std::move(settings), host, std::move(transport)));
}

ManagedClient::ManagedClient(std::shared_ptr<const ManagementServerSettings> settings, ManagedClientHost* host,
                             std::unique_ptr<ManagementTransport> transport)
    : settings_(std::move(settings)), host_(host), transport_(std::move(transport)) {
  int64_t now = seconds_clock();
  // All three timers start now, so the first connect, announce and upload each wait a full
  // interval rather than happening at once.
  connect_last_ = announce_last_ = events_last_ = now;
  Log("initialized. Server: %s", settings_->host.c_str());
  context_ = FreshContext();
  SetState(kNotConnected);
  // The shared name drops any port, see HostName.
  set_host_name(HostName(settings_->host));
  if (host_) host_->AddListener(this, "Managed Client listener");
}

ManagedClient::~ManagedClient() {
  if (host_) host_->RemoveListener(this);
  // Events already on their way must not reach a client that is gone.
  if (connection_) transport_->Close(connection_);
  connection_ = nullptr;
  // The shared host name is emptied, so CurrentHostName gives an empty name once this client is
  // gone.
  set_host_name(qstring());
  reporter_.reset();
}

qstring ManagedClient::CurrentHostName() { return current_host_name(); }

qstring ManagedClient::HostName(const qstring& host) {
  // Cut at the first colon: "server:8443" gives "server"; a host without a colon is returned
  // whole.
  size_t colon = host.find(':');
  return colon == qstring::npos ? host : qstring(host.substr(0, colon));
}

const char* ManagedClient::StateName() const { return state_name(state_); }

void ManagedClient::SetState(int32_t state) {
  Log("changing state from \"%s\" to \"%s\"", state_name(state_), state_name(state));
  state_ = state;
}

ManagedClient::Context ManagedClient::FreshContext() const {
  Context c;
  c.management_server_address = settings_->host;
  return c;
}

// ---------------------------------------------------------------------------
// Timers and the connection

void ManagedClient::SecondsTick() {
  // Not configured: no timer runs. Each timer fires when strictly more than its interval passed
  // since it last fired, and is rearmed before its work.
  if (state_ == kNotConfigured) return;
  int64_t now = seconds_clock();
  if (now - connect_last_ > kConnectInterval) {
    connect_last_ = now;
    ConnectOrPing();
  }
  if (now - announce_last_ > kAnnounceInterval) {
    announce_last_ = now;
    // Shares and status are announced only over an existing connection; the connect/ping timer
    // above opens one.
    if (connection_) {
      SendChangedShares();
      SendSyncStatus();
    }
  }
  if (reporter_ && now - events_last_ > kEventsInterval) {
    events_last_ = now;
    reporter_->Upload();
  }
}

void ManagedClient::ConnectOrPing() {
  // The state is tested as bit flags: while connecting or connected a ping goes out, otherwise a
  // new connection is started.
  if (state_ & (kConnecting | kConnected))
    SendPing();
  else
    Connect();
}

bool ManagedClient::Connect() {
  qv_assert(state_ != kNotConfigured);
  // Only from kNotConnected; in any other state nothing is opened and false comes back, which lets
  // SendMessage call this before each send.
  if (state_ != kNotConnected) return false;
  Log("creating new connection to \"%s\"", settings_->host.c_str());
  if (settings_->disable_cert_check) Info("the server's certificate is not checked (\"disable_cert_check\" is on)");
  connection_ = transport_->Open(this, *settings_);
  if (!connection_) {
    // Nothing will report on a connect that never started: the next slot
    // tries again.
    Info("connection to \"%s\" could not be started", settings_->host.c_str());
    return false;
  }
  // SendId runs before the connection is established: its SendMessage finds the state kConnecting,
  // so its Connect returns false and the frame goes to the transport over the connection just
  // opened.
  SetState(kConnecting);
  SendId();
  return true;
}

void ManagedClient::Disconnect() {
  qv_assert(state_ & (kConnecting | kConnected));
  // Without a connection the state is left unchanged.
  if (!connection_) return;
  SetState(kNotConnected);
  transport_->Close(connection_);
  // Clearing connection_ makes later callbacks for the closed socket fail the socket !=
  // connection_ checks.
  connection_ = nullptr;
}

bool ManagedClient::SendMessage(const BencEntity& message) {
  qv_assert(state_ != kNotConfigured);
  // A send while not connected first tries to open a connection; false when none exists afterwards
  // or the frame cannot be built.
  Connect();
  if (!connection_) return false;
  int64_t ts = seconds_clock();
  // The stamped copy only feeds the log line; the frame is built from the original message with
  // the same ts passed alongside.
  BencEntity copy(message);
  copy.set_int64("ts", ts);
  if (log_debug_wanted(kLogMask)) Log("sending message: %s", management::LogText(copy).c_str());
  Vector<uint8_t> frame;
  if (!management::Frame(message, ts, &frame)) return false;
  return transport_->Send(connection_, frame);
}

// ---------------------------------------------------------------------------
// Outgoing messages

void ManagedClient::SendId() {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "id");
  PeerID me = PeerID::Own();
  m.set_string("peer", me.data(), PeerID::kSize);
  qstring name = host_ ? host_->DeviceName() : qstring();
  m.set_string_utf8("name", name.c_str());
  m.set_string("v", kProtocolVersionText);
  m.set_string("os", GetPlatformName());
  m.set_string_utf8("os_version", GetOSVersion().c_str());
  m.set_string_utf8("hostname", GetComputerName().c_str());
  m.set_string_utf8("os_user", GetFullUserName().c_str());
  // A client token from an earlier auth wins over the configured bootstrap token; with neither, no
  // token is sent.
  if (!context_.client_token.empty())
    m.set_string_utf8("client_token", context_.client_token.c_str());
  else if (!settings_->bootstrap_token.empty())
    m.set_string_utf8("bootstrap_token", settings_->bootstrap_token.c_str());
  SendMessage(m);
}

void ManagedClient::SendSharesAnnounce() {
  BencEntity shares;
  shares.init_list();
  // Service folders are left out of the full list.
  for (SyncFolder* folder : FolderRegistry::Instance())
    if (!folder->IsServiceFolder()) shares.list_append(management::ShareEntry(*folder));
  // The full list covers every changed folder, so pending changed ids are dropped.
  changed_folders_.clear();
  Announce(shares);
}

void ManagedClient::SendChangedShares() {
  BencEntity shares;
  shares.init_list();
  for (uint64_t id : changed_folders_)
    if (SyncFolder* folder = FolderRegistry::Instance().FindById(id))
      shares.list_append(management::ShareEntry(*folder));
  changed_folders_.clear();
  // Ids whose folder is no longer registered are dropped; with nothing left no message goes out,
  // and queued setting errors wait for a later announce.
  if (shares.list_size() == 0) return;
  Announce(shares);
}

void ManagedClient::Announce(BencEntity& shares) {
  BencEntity errors;
  errors.init_list();
  // The swap hands the queued setting errors to this message and leaves setting_errors_ an empty
  // list, so each error is sent once.
  std::swap(errors, setting_errors_);
  SendMessage(management::SharesAnnounce(context_.policy_id, shares, &errors));
}

void ManagedClient::SendShareError(const FolderKey& key, int code) {
  BencEntity shares;
  shares.init_list();
  shares.list_append(management::ShareError(key, code));
  Log("sending error message - share: \"%s\", code: %d", GetShareIdHex(key).c_str(), code);
  Announce(shares);
}

void ManagedClient::SendSettingError(const std::string& name, int code, const std::string& reason) {
  Log("setting \"%s\" refused - code: %d, reason: %s", name.c_str(), code, reason.c_str());
  // Errors only queue here; they leave with the next shares announce.
  if (!setting_errors_.is_list()) setting_errors_.init_list();
  setting_errors_.list_append(management::SettingError(qstring(name), code, qstring(reason)));
}

void ManagedClient::SendSyncStatus() {
  BencEntity m = management::SyncStatus();
  // Nothing is sent when SyncStatus gives no dict.
  if (m.is_dict()) SendMessage(m);
}

void ManagedClient::SendPing() {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "ping");
  SendMessage(m);
}

// ---------------------------------------------------------------------------
// The saved context

void ManagedClient::SaveContext(SyncSerializer& out) {
  BencEntity sit;
  sit.init_dict();
  // Only the server address, events server address, policy id and client token are saved; the
  // folder configuration is not.
  BencEntity* c = sit.set_dict("context");
  c->set_string_utf8("management_server_address", context_.management_server_address.c_str());
  c->set_string_utf8("events_server_address", context_.events_server_address.c_str());
  c->set_int64("policy_id", context_.policy_id);
  c->set_string_utf8("client_token", context_.client_token.c_str());
  out.WriteEntity(sit);
  // A failed history save is only logged; the context was already written.
  if (reporter_ && !reporter_->Save()) Info("the client history could not be saved");
}

void ManagedClient::LoadContext(const BencEntity* sit) {
  const BencEntity* c = sit && sit->is_dict() ? sit->find("context") : nullptr;
  if (!c || !c->is_dict()) return;
  Context loaded;
  loaded.management_server_address = text_of(*c, "management_server_address");
  loaded.events_server_address = text_of(*c, "events_server_address");
  loaded.client_token = text_of(*c, "client_token");
  // Missing strings load empty and a missing policy id as 0.
  loaded.policy_id = c->get_int64("policy_id", 0);
  // Another server's token and policy mean nothing to this one.
  if (loaded.management_server_address != settings_->host) {
    Log("saved context is for another server; starting afresh");
    context_ = FreshContext();
    return;
  }
  // The folder configuration in memory survives the load.
  loaded.folder_config = context_.folder_config;
  context_ = std::move(loaded);
}

// ---------------------------------------------------------------------------
// Connection events

void ManagedClient::OnSocketEvent(ObservableSocket* socket, int32_t kind) {
  // A socket that closed without an error report ends the connection too.
  if (kind == ObservableSocket::kClosed) OnConnectionClosed(socket, socket->error());
}

void ManagedClient::OnConnectionClosed(ObservableSocket* socket, int32_t code) {
  ASSERT_CORE_LOCKED();
  // Events of an earlier connection arrive after it was dropped.
  if (!socket || socket != connection_) return;
  Info("connection [%p] reached EOF - code: %d, message: %s", socket, code, get_error_text(code));
  Disconnect();
}

void ManagedClient::OnConnectionEstablished(ObservableSocket* socket) {
  ASSERT_CORE_LOCKED();
  if (!socket || socket != connection_) return;
  qv_assert(state_ == kConnecting);
  // Once connected, the server gets every non-service folder at once.
  SetState(kConnected);
  SockAddr local = socket->get_local_addr();
  SockAddr remote = socket->get_peer_addr();
  Log("established outbound connection [%p] - local: %A, remote: %A", socket, local, remote);
  SendSharesAnnounce();
}

void ManagedClient::OnConnectionMessage(ObservableSocket* socket, const uint8_t* bytes, size_t length) {
  ASSERT_CORE_LOCKED();
  // Messages count only on the current connection once it is established; a frame that is not a
  // dict with "m" is logged and dropped.
  if (socket != connection_ || state_ != kConnected) return;
  BencEntity message;
  const char* begin = reinterpret_cast<const char*>(bytes);
  if (!bytes || !message.parse(begin, begin + length) || !message.is_dict() || !message.find("m")) {
    Info("received invalid message");
    return;
  }
  qstring kind = text_of(message, "m");
  Log("received \"%s\" message", kind.c_str());
  if (kind == "policy") {
    OnPolicy(message);
  } else if (kind == "action") {
    OnAction(message);
  } else if (kind == "auth") {
    // After a successful auth the id is sent again, now carrying the new client token, and a state
    // save is requested to keep the token.
    if (OnAuth(message)) {
      RequestStateSave();
      SendId();
    } else {
      // The next attempt starts again from the bootstrap token.
      Disconnect();
      // The fresh context clears the client token and policy id.
      context_ = FreshContext();
      RequestStateSave();
    }
  } else {
    Info("unsupported \"%s\" message type", kind.c_str());
  }
}

bool ManagedClient::OnAuth(const BencEntity& message) {
  const BencEntity* error = message.find("error");
  // A missing or non-integer error counts as -1; only 0 accepts, and a missing client_token is
  // then stored as empty.
  int32_t code = error && error->is_int() ? error->as_int() : -1;
  if (code == 0) {
    context_.client_token = text_of(message, "client_token");
    return true;
  }
  Info("authentication error - code: %d, message: \"%s\"", code, text_of(message, "message").c_str());
  return false;
}

void ManagedClient::OnPolicy(const BencEntity& message) {
  ManagementPolicyHandler* handler = GetManagementPolicyHandler();
  if (!handler) {
    Info("no policy handler: policy ignored");
  } else if (handler->ApplyPolicy(*this, message)) {
    // The policy id moves only when the handler applied the policy; a message without "id" keeps
    // the current one.
    context_.policy_id = message.get_int64("id", context_.policy_id);
    RequestStateSave();
  }
  // The server learns the outcome from the folders as they now are.
  if (!connection_) return;
  SendSharesAnnounce();
  SendSyncStatus();
}

void ManagedClient::OnAction(const BencEntity& message) {
  ManagementPolicyHandler* handler = GetManagementPolicyHandler();
  if (!handler) {
    Info("no policy handler: action ignored");
    return;
  }
  // A refused action is logged and trips the assertion; nothing is reported to the server.
  if (!handler->OnAction(*this, message)) {
    Info("action not carried out");
    qv_assert(false);
  }
}

// ---------------------------------------------------------------------------
// Core events

void ManagedClient::OnDeviceNameChanged(const char*) {
  // The changed name reaches the server through a new id message, only while connecting or
  // connected.
  if (state_ & (kConnecting | kConnected)) SendId();
}

void ManagedClient::OnSyncFolderError(SyncFolder* folder, int32_t error) {
  // A folder without a key reports nothing; its error code goes out as a one-entry shares
  // announce.
  if (folder && folder->GetKey()) SendShareError(*folder->GetKey(), error);
}

void ManagedClient::OnDiskFull(SyncFolder* folder) {
  // Disk full is reported with the folder's own current error code.
  if (folder && folder->GetKey()) SendShareError(*folder->GetKey(), folder->GetError());
}

void ManagedClient::OnLocalTreeChanged(SyncFolder* folder) {
  if (state_ == kNotConfigured) return;
  if (!folder) {
    qv_assert(false);
    return;
  }
  // Service folders never go into the changed set; the set keeps each id once until the next
  // announce.
  if (folder->IsServiceFolder()) return;
  changed_folders_.insert(folder->GetId());
}

// ---------------------------------------------------------------------------
// ManagementPolicyContext

void ManagedClient::SetFolderConfig(std::shared_ptr<FolderConfig> config) {
  context_.folder_config = std::move(config);
}

void ManagedClient::SetEventsServerAddress(const std::string& address) {
  // With a reporter already running for the same address nothing changes; without one, the same
  // address still makes a reporter.
  if (reporter_ && context_.events_server_address == address) return;
  if (reporter_) {
    // The new reporter reads the history this one leaves: every event it
    // recorded goes to the file first, and a reporter whose events could
    // not be saved stays until they can.
    if (!reporter_->Save()) {
      Info("the client history could not be saved; the events server stays");
      return;
    }
    reporter_.reset();
  }
  context_.events_server_address = qstring(address);
  // An empty address leaves the history off once the old reporter is gone.
  if (address.empty()) return;
  reporter_ = EventsReporter::Create(address.c_str(), host_);
  // The first upload of a new reporter waits a full kEventsInterval, and a state save is requested
  // to keep the new address.
  events_last_ = seconds_clock();
  RequestStateSave();
}
