// The request channel: one framed connection between two devices over which
// bencoded messages about one folder travel (state, peers, merges, discovery
// and tunnel set-up, invitations). On top of the framed socket it adds zlib
// compression for peers that read it, the encryption layer of outgoing
// connections, a 30-second idle time-out, the routing of an accepted
// connection to the folder whose key its handshake presented, and delivery
// of every message, connection and end to its user on the sync thread.
//
// The socket side runs on the network thread or under the network lock; the
// user's callbacks run on the sync thread under the core lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"
#include "foundation/strfmt.h"
#include "foundation/templates.h"
#include "net/SyncSocket.h"
#include "net/Transports.h"
#include "sync/PeerID.h"

class BencEntity;
class FolderKey;
class SyncFolderMergeController;
class SyncPeer;
class SyncTcpReq;

// The user of a request. Called on the sync thread with the core lock held.
class SyncTcpReqCallback {
 public:
  virtual ~SyncTcpReqCallback() = default;
  // One received message, a dictionary; an empty value (type none) means the
  // connection ended or failed and nothing more will come.
  virtual void OnRequest(SyncTcpReq* request, BencEntity& message) = 0;
  // The outgoing connection is ready for messages.
  virtual void OnConnected(SyncTcpReq*) {}
  // The encryption layer reported an error status.
  virtual void OnError(SyncTcpReq*, int32_t) {}
};

class SyncTcpReq : public SyncMessageSocket {
 public:
  // Idle seconds before a request ends with a time-out.
  static constexpr uint16_t kIdleSeconds = 30;
  // The longest message an accepted connection may send before its first
  // message has routed it to a folder, that is before it has shown a key:
  // an honest peer opens with "id", "ping" or "tunnel_connect", a few
  // hundred bytes.
  static constexpr uint64_t kUnroutedFrameLimit = 64 * 1024;
  // Back-pressure: the request stops reading its connection while this many
  // of its messages, or this many bytes of them, wait on the sync thread or
  // in a merge gate, and reads on once fewer wait.
  static constexpr int32_t kMaxWaitingMessages = 8;
  static constexpr uint64_t kMaxWaitingBytes = 4 * 1024 * 1024;

  // An accepted connection: no user, key or peer until its first message
  // routes it to a folder.
  SyncTcpReq();
  ~SyncTcpReq() override;

  // Outgoing requests (take the network lock); the caller then connects.
  // To a known device: the protocol version is the peer record's.
  static SyncTcpReq* Create(std::weak_ptr<SyncTcpReqCallback> callback, std::shared_ptr<FolderKey> folder_key,
                            const std::shared_ptr<SyncPeer>& peer);
  // To a device known only by its id (discovery).
  static SyncTcpReq* CreateForDevice(std::weak_ptr<SyncTcpReqCallback> callback, std::shared_ptr<FolderKey> folder_key,
                                     const PeerID& remote, uint32_t version);
  // Makes the request of an accepted TCP connection.
  static void AcceptIncoming(int fd, const SockAddr& remote);
  // A channel accepted for the peer wire that carries requests instead: a
  // new request channel takes the live connection over with every byte
  // received so far (network lock held).
  static TcpSocket* TakeOverChannel(TcpSocket& channel);
  // The TCP transport's part in the transport table (registered at start-
  // up): every connection the peer port accepts becomes a request.
  static TransportCalls TcpTransport();
  // Makes the request of a connection accepted with its carrier (zRT); while
  // the transfer session shuts down the connection is closed instead.
  static void AcceptCarried(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote);
  // The zRT transport's parts (the network layer's) with that accept.
  static TransportCalls ZrtTransport();
  // The same for zRT2.
  static void AcceptZrt2(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote);
  static TransportCalls Zrt2Transport();
  // The request of a connection accepted with its carrier, over the kind.
  static void AcceptCarriedAs(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote, int32_t kind);

  // Attaches the device's record (weakly) and takes its protocol version.
  void SetPeer(const std::shared_ptr<SyncPeer>& peer);
  std::shared_ptr<SyncPeer> GetPeer() const;
  // A label for log lines; lines that print it are written only with one.
  void SetDebugText(const char* text);
  // Connects by transport kind (0 relay, 1 tunnel, 2 TCP, 3 zRT, 4 zRT2);
  // every kind but the tunnel gets an encryption layer from the folder key.
  void Connect(const SockAddr& address, int32_t transport);
  // Connects through the attached peer's tunnel; false without a peer.
  bool ConnectToPeer();
  // Sends one dictionary (compressed for peers that read it); before the
  // connection is up it waits in the pending-send buffer. Sending
  // "tunnel_accept" ends the framing of what arrives.
  void SendMessage(const BencEntity& message);
  using SyncMessageSocket::SendMessage;
  // The user gives the request up: the connection closes and nothing more is
  // delivered. Takes the network lock.
  void Cancel();
  // The user is done: nothing more is delivered, but what is queued still
  // goes out; the connection ends when the peer closes it or by time-out.
  void Shutdown();

  // The remote device's id as the carrying tunnel knows it; the zero id for
  // a direct connection.
  PeerID GetRemotePeerId() const;
  // The remote user (subject of its certificate) that this connection's
  // handshake, or the carrying tunnel's, authenticated for a managed
  // folder; empty otherwise. A user set here takes precedence.
  Vector<uint8_t> GetRemoteUserId() const;
  void SetRemoteUserId(const Vector<uint8_t>& id) { remote_user_id_ = id; }
  // One of the two devices holds only the encrypted form of the folder.
  bool IsEncryptedStoragePeer() const;
  // Where an outgoing request was sent, else the remote address.
  SockAddr GetRemoteAddr() const;

  // The user's callback while it lives and the request still has one (takes
  // the network lock; null otherwise).
  std::shared_ptr<SyncTcpReqCallback> LockCallback() const;
  // Sets or clears the user (takes the network lock).
  void SetCallback(std::weak_ptr<SyncTcpReqCallback> callback);
  // Events handed to the user so far; counted under the network lock.
  int32_t DeliveredCount() const { return delivered_count_; }
  void CountDelivered();

  const std::shared_ptr<FolderKey>& folder_key() const { return folder_key_; }
  uint32_t remote_version() const { return remote_version_; }
  // The peer's protocol version, once a message has told it.
  void SetRemoteVersion(uint32_t version) { remote_version_ = version; }
  const PeerID& remote_id() const { return remote_id_; }
  bool is_shut_down() const { return shut_down_; }
  // Messages wait to go out (takes the network lock).
  bool HasUnsentData() const;
  // The merge running on this request; carried for the folder, never used
  // here.
  SyncFolderMergeController* merge_controller() const { return merge_controller_; }
  void set_merge_controller(SyncFolderMergeController* c) { merge_controller_ = c; }

  // Messages of this request waiting for the sync thread (network lock
  // held); see SyncTcpReqWaiting.
  void AddWaiting(uint64_t bytes);
  void EndWaiting(uint64_t bytes);
  int32_t waiting_messages() const { return waiting_messages_; }
  bool routed() const { return routed_; }

  // The framed socket's hooks (network thread).
  void OnMessage(const uint8_t* body, size_t length) override;
  void OnError() override;
  void on_connect() override;
  void on_encryption_status(int32_t status) override;
  void on_send_activity() override { set_idle_countdown(kIdleSeconds); }
  void on_receive_activity() override { set_idle_countdown(kIdleSeconds); }

 protected:
  uint64_t FrameLimit() const override;
  void OnFrameRefused(uint64_t length) override;

 private:
  // Finds the folder an accepted request's key names: false when none.
  bool Route();
  // Ends the connection from this side; the user still hears of the end.
  void CloseItself();
  // The empty message of the end of the stream, once, while the user is
  // there.
  void PostEnd();
  // Writes "SyncReq[%p][%s] [%04X]: " and the line (a failure or refusal is
  // written by default, the rest under the request's log category).
  template <typename... A>
  void Log(bool by_default, const char* fmt, const A&... args) const {
    LogLine(by_default, string_fmt(fmt, args...));
  }
  void LogLine(bool by_default, const qstring& text) const;
  bool labelled() const { return !debug_text_.empty(); }

  std::weak_ptr<SyncTcpReqCallback> callback_;
  SyncFolderMergeController* merge_controller_ = nullptr;
  std::weak_ptr<SyncPeer> peer_;
  std::shared_ptr<FolderKey> folder_key_;
  PeerID remote_id_;
  bool shut_down_ = false;
  uint32_t remote_version_ = 0;
  qstring debug_text_;
  int32_t delivered_count_ = 0;
  // Where an outgoing request was sent, or the accepted connection's peer.
  SockAddr remote_addr_;
  Vector<uint8_t> remote_user_id_;
  bool end_posted_ = false;
  // An accepted request found its folder (its first message showed a key).
  bool routed_ = false;
  int32_t waiting_messages_ = 0;
  uint64_t waiting_bytes_ = 0;
};

// One message of a request counted as waiting for as long as this lives:
// on its way to the sync thread, or kept by a merge gate. Its owner keeps
// the request alive (a socket hold) for longer than this.
class SyncTcpReqWaiting {
 public:
  SyncTcpReqWaiting() = default;
  // Takes the network lock.
  SyncTcpReqWaiting(SyncTcpReq* request, uint64_t bytes);
  ~SyncTcpReqWaiting() { End(); }
  SyncTcpReqWaiting(const SyncTcpReqWaiting&) = delete;
  SyncTcpReqWaiting& operator=(const SyncTcpReqWaiting&) = delete;
  // Counts the message from now on (ends what it counted before).
  void Begin(SyncTcpReq* request, uint64_t bytes);
  // No longer waiting (takes the network lock; once).
  void End();

 private:
  SyncTcpReq* request_ = nullptr;
  uint64_t bytes_ = 0;
};

// The key's share id in lower-case hexadecimal, two digits a byte.
qstring GetShareIdHex(const FolderKey& key);
