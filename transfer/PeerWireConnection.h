// The socket that carries the classic peer wire protocol for one file
// between two devices; the transfer of the file sees it through its
// PeerConnection interface. A 68-byte handshake names the file by its info
// hash, then length-prefixed messages announce pieces, request blocks and
// carry them; message 20 carries an extension protocol (the file's metadata
// in 16 KiB pieces and an upload-only flag), message 21 reports a bad piece.
//
// Outgoing connections are made by the transfer. Incoming ones arrive as
// channels that the layer above accepts (a tunnel's): such a channel starts
// here and looks at its first bytes; the classic handshake is answered once
// the accepting layer has found the transfer and the device, anything else
// moves with every byte it received into whatever that layer makes of it
// (a request channel). What the remote has of the file, and the end of a
// connection this device opened, go to the folder through the device's
// handle (WirePeer).
//
// Everything runs on the network thread or under the network lock. Every
// length, count and index the remote sends is checked before it is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/MemoryPool.h"
#include "foundation/SockAddr.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/TcpSocket.h"
#include "transfer/PeerConnection.h"

class TorrentFile;
class TorrentJob;
class WirePeer;
struct DownloadingPiece;

class PeerWireConnection;

// What becomes of a channel this device accepted, once its first bytes
// tell what it carries; the layer that accepts channels gives it. Both run
// on the network thread with the network lock held.
struct AcceptedChannelRoutes {
  // Not the peer wire: the returned socket has taken the live connection
  // over with every byte received so far (TcpSocket::take_over). Null: the
  // channel closes.
  TcpSocket* (*other_protocol)(TcpSocket& channel) = nullptr;
  // The classic handshake has arrived (claimed_info_hash, claimed_id): the
  // transfer and the device are looked up, the connection held meanwhile,
  // and start_handshake answers it. Unset: "No such torrent".
  void (*handshake)(PeerWireConnection& connection) = nullptr;
};

class PeerWireConnection : public TcpSocket, public PeerConnection, public PoolWaiter {
 public:
  // Protocol steps (the socket's protocol step; the error steps are entered
  // by the socket on an error).
  enum Step : uint16_t {
    kStepNew = 0,          // outgoing: connect, then wait for the transport
    kStepConnected = 1,    // send the handshake
    kStepAwaitAnswer = 3,  // the remote's 68-byte answer
    kStepLength = 5,       // a message length
    kStepBody = 6,         // a message body
    kStepProxyFirst = 15,  // proxy connect and exchange phases (to 23)
    kStepProxyLast = 23,
    kStepProxyConnectError = 34,
    kStepProxyError = 35,
    kStepErrorConnecting = 36,
    kStepErrorConnected = 37,
    kStepAccepted = 38,    // accepted, nothing looked at yet
    kStepHandshake = 39,   // the classic handshake is arriving
    kStepAnswering = 40,   // this side answered; the remote's id follows
    kStepFirstBytes = 41,  // waiting for the first bytes
    kStepTorrent = 45,     // the transfer and the peer are being looked up
  };

  static constexpr size_t kHandshakeLength = 68;
  static constexpr uint64_t kMaxMessageLength = 1049600;  // 1 MiB + 1024
  static constexpr uint64_t kBlockSize = 32768;
  static constexpr uint64_t kMaxRequestLength = 1048576;
  static constexpr size_t kMaxQueuedUploads = 1024;
  // The most an upload reads ahead of its socket (reads under way and bytes
  // queued), whatever the upload rate: a second of a fast rate is hundreds
  // of MiB, whose blocks wait long enough to leave the CPU caches before
  // they are sent, each in memory the allocator had to fault in afresh.
  static constexpr int64_t kMaxReadAhead = 4194304;
  static constexpr uint32_t kMaxRequests = 1024;
  static constexpr uint64_t kMinInFlight = 1048576;
  static constexpr uint64_t kMaxInFlight = 268435456;
  // The most a download may hold: bytes asked for and not yet received plus
  // received blocks not yet written. A quarter of the receive pool, within
  // the in-flight bounds.
  static uint64_t in_flight_cap();
  // Received blocks waiting for the disk (the whole receive pool) beyond
  // which no new block is asked for, whatever room the in-flight limit has:
  // a longer backlog only goes cold before it is hashed, and its memory
  // comes back from the allocator a fresh page at a time.
  static constexpr uint64_t kMaxUnwritten = 4194304;
  static constexpr uint64_t kReceiveHeadroom = 32768;
  static constexpr uint64_t kMetadataPiece = 16384;
  static constexpr uint8_t kExtensionMetadata = 2;
  static constexpr uint8_t kExtensionUploadOnly = 3;
  // Bytes of the extension handshake this side writes at most.
  static constexpr size_t kExtensionHandshakeRoom = 1499;

  // `transport`: 0 relay .. 4 zRT2, fixed for the life of the connection.
  explicit PeerWireConnection(int32_t transport);
  ~PeerWireConnection() override;

  // A channel the far end opened: the remote address, incoming from now on,
  // and what becomes of it once its first bytes are known.
  void accept_incoming(const SockAddr& remote, const AcceptedChannelRoutes& routes);

  // ---- PeerConnection: what the transfer asks ----
  void disconnect(const char* reason) override;
  // The one way a connection ends; `error` says whether the reason is one.
  void disconnect(const char* reason, bool error);
  void tick() override;
  void UpdateInterest() override;
  bool CheckStillUseful() override;
  void SendHave(uint32_t piece) override;
  void SendBadPiece(uint32_t piece) override;
  void SendUploadOnly(bool complete) override;
  void OnMetadataKnown() override;
  void start_handshake(TorrentFile* torrent) override;
  void AttachToTorrent(TorrentFile* torrent) override;
  void SetPeer(const std::shared_ptr<WirePeer>& peer) override;
  void Connect(const SockAddr& address, std::unique_ptr<EncryptHandler> handler) override;
  void ApplyLocalRateLimit() override;
  void release_hold() override;

  // ---- PoolWaiter ----
  bool IsWaitingForPoolRoom() const override { return receive_paused_ || requests_held_; }
  void ResumeAfterPoolRoom() override;

  // ---- TcpSocket ----
  bool on_data() override;
  void on_sent(uint64_t n) override;
  bool counts_in_rate_average() override { return !outstanding_requests.empty(); }
  void on_connect_start() override;

  // Writes the 5-byte head and the payload (handshakes must be done).
  void send_message(uint8_t id, const uint8_t* payload, size_t length);
  // A message whose payload is one piece number (have, bad piece), sent
  // only while the connection runs.
  void send_piece_number(uint8_t id, uint32_t piece);

  // ---- what tests and the incoming path read ----
  TorrentFile* torrent() const { return torrent_; }
  bool incoming() const { return incoming_; }
  bool lan_peer() const { return lan_peer_; }
  bool closing() const { return closing_; }
  bool interested() const { return interested_; }
  bool has_all() const { return has_all_; }
  bool remote_upload_only() const { return remote_upload_only_; }
  bool metadata_ok() const { return metadata_ok_; }
  bool receive_paused() const { return receive_paused_; }
  uint8_t remote_metadata_id() const { return remote_metadata_id_; }
  uint32_t max_requests() const { return max_requests_; }
  uint64_t max_in_flight() const { return max_in_flight_; }
  int32_t blocks_per_request() const { return blocks_per_request_; }
  uint64_t have_bits_count() const { return have_bits_count_; }
  uint64_t refused_requests() const { return refused_requests_; }
  size_t queued_uploads() const { return uploads_.size(); }
  const std::vector<uint64_t>& metadata_requests() const { return metadata_requests_; }
  const qstring& client_name() const { return client_name_; }
  const qstring& display_tag() const { return display_tag_; }
  const SockAddr& remote() const { return remote_; }
  // The reason the connection ended with (empty while it runs).
  const qstring& close_reason() const { return close_reason_; }
  // The remote's claimed id and the info hash of an accepted handshake.
  const uint8_t* claimed_id() const { return claimed_id_; }
  const uint8_t* claimed_info_hash() const { return claimed_hash_; }

  // Process-wide statistics: connections accepted so far per transport,
  // accepted ones still alive, and every live connection.
  static int64_t incoming_count(int32_t transport);
  static int64_t live_incoming_count();
  static int64_t live_count();
  static int64_t connecting_count(bool tcp);

 private:
  // One request of the remote, from its message until its block is queued.
  struct Upload {
    uint64_t piece;
    uint64_t begin;
    uint64_t length;
    TorrentJob* job;  // the read serving it, or null
    PeerWireConnection* owner;
  };

  template <typename... A>
  void Log(const char* fmt, const A&... args) const;
  // Closes an accepted connection with no reason recorded: a stray web
  // request on the peer port is not an error worth reporting.
  void close_silently();

  // Outgoing side.
  bool on_outgoing_start();
  bool on_proxy_step();
  void send_handshake();
  void send_handshake_for(TorrentFile* torrent);
  bool on_handshake_answer();
  void leave_connecting_count();
  // From the peer's address: the rate-limited option (a local peer's follows
  // the session's setting), the wide-area flag, the share weights and the
  // channel of internet traffic.
  void configure_rates();
  // After both handshakes: flags, extension handshake, bitfield, loop.
  void begin_messages();

  // Answering side.
  bool on_first_bytes();
  bool on_remote_handshake();
  bool on_remote_id();

  // Message loop.
  bool read_messages();
  void refill();
  bool dispatch();
  bool on_have(const uint8_t* p, size_t n);
  // Tells the folder what the remote has of the file (through its handle).
  void report_pieces(int64_t have_count, int64_t piece_count, const uint8_t* bits);
  bool on_bitfield(const uint8_t* p, size_t n);
  bool on_have_all_or_none(bool all);
  void send_bitfield();
  void post_pieces(bool with_bits);
  void after_bits_changed();
  void note_complete_peer();
  bool torrent_complete() const;

  // Extension protocol and metadata (PeerWireExtension.cpp).
  void send_extension_handshake();
  bool on_extended(const uint8_t* p, size_t n);
  bool on_extension_handshake(BencEntity& dict);
  bool on_metadata_message(BencEntity& dict, const uint8_t* data, size_t data_length);
  bool should_request_metadata();
  void request_metadata();
  void send_metadata_message(int type, uint64_t piece, const uint8_t* data, size_t length);
  void cancel_metadata_requests();
  void metadata_timeout();
  void send_upload_only_state();

  // Requests and uploads (PeerWireRequests.cpp).
  void set_interested(bool on);
  int64_t request_timeout_units(size_t outstanding, int64_t rate) const;
  void fill_requests();
  // The in-flight limit: four seconds' worth of `rate`, within the bounds
  // (in_flight_cap).
  uint64_t in_flight_for(int64_t rate) const;
  // Counts a block that answered a request into the rate of the current
  // second and lets the in-flight limit follow it at once.
  void grow_in_flight(uint64_t length);
  // Bytes per second received since the current second began (counted over
  // at least 100 ms); 0 once that is two seconds old.
  int64_t window_rate() const;
  void queue_request(BlockRequest record);
  // A request (6), cancel (8) or reject (16) of one block.
  void send_block_message(uint8_t id, uint64_t piece, uint64_t begin, uint64_t length);
  void cancel_request(BlockRequest record);
  void release_requests(bool timed_out);
  bool on_piece(uint64_t length);
  // A block answering the outstanding request at `at` (`record`: the
  // piece's download record, null when not downloading).
  void on_requested_block(size_t at, DownloadingPiece* record, uint8_t* data, uint64_t length, int64_t now);
  // The round-trip sample of a piece's last block.
  void sample_round_trip(const DownloadingPiece& record, uint64_t block);
  // A block nobody waits for any more (given up here or anywhere): taken
  // when it is still missing, else dropped.
  void on_unrequested_block(uint64_t piece, uint64_t begin, uint8_t* data, uint64_t length, DownloadingPiece* record,
                            bool downloading);
  bool on_reject(const uint8_t* p);
  bool on_request(const uint8_t* p);
  void on_cancel(const uint8_t* p);
  void serve_uploads();
  void drop_uploads(bool with_rejects);
  void on_read_done(Upload* upload, TorrentJob* job);
  static void read_completion(TorrentJob* job);
  static void read_abandoned(TorrentJob* job);
  void send_reject(uint64_t piece, uint64_t begin, uint64_t length);
  // The encrypted-peer transform of a block in place; true when nothing
  // needed doing or it was done.
  bool uses_block_transform() const;
  bool transform_block(uint64_t piece, uint64_t begin, uint8_t* data, size_t length);
  void expire_requests();

  TorrentFile* torrent_ = nullptr;
  AcceptedChannelRoutes routes_;
  SockAddr remote_;
  qstring display_tag_;
  qstring client_name_;
  qstring close_reason_;
  uint64_t have_bits_count_ = 0;
  uint64_t refused_requests_ = 0;
  std::atomic<bool> receive_paused_{false};
  // Room came back while another thread freed a block (see ResumeAfterPoolRoom).
  std::atomic<bool> resume_asked_{false};
  // Requests wait for blocks received here to be written (fill_requests).
  std::atomic<bool> requests_held_{false};
  bool pool_tracked_ = false;
  bool incoming_ = false;
  bool has_all_ = false;
  bool lan_peer_ = false;
  bool remote_upload_only_ = false;
  bool closing_ = false;
  bool counted_connecting_ = false;
  bool connect_started_ = false;
  bool interested_ = false;
  bool metadata_ok_ = false;
  int64_t last_metadata_request_ = 0;
  std::vector<uint64_t> metadata_requests_;
  uint64_t max_in_flight_ = kMinInFlight;
  // The current second's received bytes and its start (milliseconds).
  uint64_t window_bytes_ = 0;
  // -1 until the first block: 0 is a reading of the monotonic clock too
  // (its first millisecond).
  int64_t window_start_ms_ = -1;
  uint32_t max_requests_ = kMaxRequests;
  uint64_t partial_piece_bytes_ = 0;
  int64_t last_send_ = 0;
  int64_t download_start_ = 0;
  int64_t rtt_average_ = 15000;
  int64_t rtt_deviation_ = 0;
  std::vector<std::unique_ptr<Upload>> uploads_;
  int64_t last_receive_ = 0;
  uint64_t message_length_ = 0;
  uint32_t gained_bytes_ = 0;
  uint8_t remote_metadata_id_ = 0;
  int64_t last_piece_ = -1;
  int64_t last_new_piece_ms_ = 0;
  int32_t blocks_per_request_ = 0;
  int64_t created_;
  uint64_t payload_to_count_ = 0;
  SockAddr target_;
  // The payload of the message being dispatched (piece data excepted).
  std::vector<uint8_t> message_;
  uint8_t claimed_id_[20] = {};
  uint8_t claimed_hash_[20] = {};
  // Picker output, reused.
  std::vector<BlockRequest> picked_;
};

// "PC[connection][transfer][address:transport] ..." lines of the peer wire.
template <typename... A>
void PeerWireConnection::Log(const char* fmt, const A&... args) const {
  if (!log_debug_wanted(0x20)) return;
  qstring text = string_fmt(fmt, args...);
  log_debug(0x20, "PC[%p][%p][%A:%s] %s", this, torrent_, &remote_, transport_name(transport), text);
}
