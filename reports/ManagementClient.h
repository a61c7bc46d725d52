// The client of a management console server. When the configuration names a
// server, the core keeps one: it holds one TLS connection to the server
// (pinned to the configured certificate fingerprint), identifies the device,
// announces its folders and their transfer status, takes the server's
// authentication answer and hands policies and actions to the core's
// handler (ManagementPolicyHandler.h). Its context lives in "sync.dat" under
// "SIT"; it owns the client history's uploader once a policy names an
// events server. Sync thread, core lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "net/SyncSocket.h"
#include "reports/HistoryReporter.h"
#include "reports/ManagementPolicyHandler.h"
#include "runtime/SyncCoreListener.h"

class EventsReporter;
class SyncSerializer;

// The "management_server" section of the configuration.
struct ManagementServerSettings {
  qstring host;  // "host:port"
  qstring bootstrap_token;
  // The server certificate's SHA-256 fingerprint; empty: none configured.
  std::shared_ptr<Vector<uint8_t>> fingerprint;
  // Connect without any certificate check (the configuration's explicit
  // override).
  bool disable_cert_check = false;
};

// What the client asks of the core beyond the history's needs.
class ManagedClientHost : public HistoryHost {
 public:
  virtual qstring DeviceName() = 0;
};

// How the client reaches its server: a TLS connection on the network
// thread by default; tests give their own.
class ManagementTransport {
 public:
  virtual ~ManagementTransport() = default;
  // A connection to the settings' host whose events go to `listener`, its
  // connect started; the transport keeps one hold on it until Close. Null
  // when the connect could not even start.
  virtual ObservableSocket* Open(ObservableSocket::EventsListener* listener,
                                 const ManagementServerSettings& settings) = 0;
  // Queues one frame; true when the connection is established.
  virtual bool Send(ObservableSocket* socket, const Vector<uint8_t>& frame) = 0;
  // Closes once queued bytes are out, stops its events and gives the hold
  // back.
  virtual void Close(ObservableSocket* socket) = 0;
};
std::unique_ptr<ManagementTransport> MakeTlsManagementTransport();

class ManagedClient : public SyncCoreListener, public ObservableSocket::EventsListener, public ManagementPolicyContext {
 public:
  enum State : int32_t { kNotConfigured = 1, kNotConnected = 2, kConnecting = 4, kConnected = 8 };
  static constexpr int64_t kConnectInterval = 30;
  static constexpr int64_t kAnnounceInterval = 3;
  static constexpr int64_t kEventsInterval = 10;

  struct Context {
    std::shared_ptr<FolderConfig> folder_config;
    qstring management_server_address;
    qstring client_token;
    qstring events_server_address;
    int64_t policy_id = 0;
  };

  // A client for the settings, or null (with a log line saying why) when
  // they name no host, or no fingerprint while the certificate check is on.
  static std::unique_ptr<ManagedClient> Create(std::shared_ptr<const ManagementServerSettings> settings,
                                               ManagedClientHost* host,
                                               std::unique_ptr<ManagementTransport> transport = nullptr);
  ~ManagedClient() override;
  ManagedClient(const ManagedClient&) = delete;
  ManagedClient& operator=(const ManagedClient&) = delete;

  // Once a second: connect or ping every 31 s, changed folders and the
  // transfer status every 4 s, the history upload every 11 s.
  void SecondsTick();
  void ConnectOrPing();
  bool Connect();
  void Disconnect();
  // Sends a copy with "ts"; true when the connection is established (else
  // the frame waits for it). Opens a connection when there is none.
  bool SendMessage(const BencEntity& message);
  void SendId();
  void SendSharesAnnounce();
  void SendChangedShares();
  void SendSyncStatus();
  void SendPing();

  // The "SIT" value: a dictionary holding "context"; the history saves too.
  void SaveContext(SyncSerializer& out);
  // Takes "SIT" as read (null: none). A context saved for another server
  // is dropped.
  void LoadContext(const BencEntity* sit);

  // What the connection reports (the socket events below end here).
  void OnConnectionClosed(ObservableSocket* socket, int32_t code);
  void OnConnectionEstablished(ObservableSocket* socket);
  void OnConnectionMessage(ObservableSocket* socket, const uint8_t* bytes, size_t length);

  // ObservableSocket::EventsListener.
  void OnSocketError(ObservableSocket* socket, int32_t code) override { OnConnectionClosed(socket, code); }
  void OnSocketConnected(ObservableSocket* socket) override { OnConnectionEstablished(socket); }
  void OnSocketMessage(ObservableSocket* socket, const Vector<uint8_t>& bytes) override {
    OnConnectionMessage(socket, bytes.begin(), size_t(bytes.size()));
  }
  void OnSocketEvent(ObservableSocket* socket, int32_t kind) override;

  // SyncCoreListener.
  void OnDeviceNameChanged(const char* name) override;
  void OnSyncFolderError(SyncFolder* folder, int32_t error) override;
  void OnDiskFull(SyncFolder* folder) override;
  void OnLocalTreeChanged(SyncFolder* folder) override;

  // ManagementPolicyContext.
  const char* StateName() const override;
  int64_t PolicyId() const override { return context_.policy_id; }
  const std::string& ManagementHost() const override { return settings_->host; }
  void SendShareError(const FolderKey& key, int code) override;
  // Kept for the next "shares_announce", which carries it in "errors".
  void SendSettingError(const std::string& name, int code, const std::string& reason) override;
  void SetFolderConfig(std::shared_ptr<FolderConfig> config) override;
  void SetEventsServerAddress(const std::string& address) override;

  int32_t state() const { return state_; }
  const Context& context() const { return context_; }
  const std::shared_ptr<EventsReporter>& events_reporter() const { return reporter_; }
  ObservableSocket* connection() const { return connection_; }
  // The management host name: the host text before its first colon.
  static qstring HostName(const qstring& host);
  // The host name of the client that exists, "" while none does (the
  // start-up wiring hands it to the folder configurations).
  static qstring CurrentHostName();

 private:
  ManagedClient(std::shared_ptr<const ManagementServerSettings> settings, ManagedClientHost* host,
                std::unique_ptr<ManagementTransport> transport);
  void SetState(int32_t state);
  Context FreshContext() const;
  // "shares_announce" of the shares, with the refused settings not yet
  // reported.
  void Announce(BencEntity& shares);
  bool OnAuth(const BencEntity& message);
  void OnPolicy(const BencEntity& message);
  void OnAction(const BencEntity& message);
  // The log line prefix's values.
  template <typename... A>
  void Log(const char* fmt, const A&... args) const;
  template <typename... A>
  void Info(const char* fmt, const A&... args) const;

  int32_t state_ = kNotConfigured;
  ObservableSocket* connection_ = nullptr;
  std::set<uint64_t> changed_folders_;
  BencEntity setting_errors_;  // a list
  std::shared_ptr<EventsReporter> reporter_;
  std::shared_ptr<const ManagementServerSettings> settings_;
  Context context_;
  ManagedClientHost* host_;
  std::unique_ptr<ManagementTransport> transport_;
  int64_t connect_last_;
  int64_t announce_last_;
  int64_t events_last_;
};
