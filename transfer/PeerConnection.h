// One peer wire connection as the transfer object of a file sees it: the
// calls the transfer makes on it and the fields the transfer reads and
// writes. The peer wire (PeerWireConnection) implements it; the transfer
// knows nothing more of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

class EncryptHandler;
class WirePeer;
class TorrentFile;

// A block as the picker hands it out and the connection asks for it.
struct BlockRequest {
  uint64_t piece = 0;
  uint64_t block = 0;
  uint64_t offset = 0;  // within the piece: block index × the piece's block size
  uint64_t length = 0;
  int64_t deadline = 0;  // seconds; 0 when handed out, the connection fills it

  bool SameBlock(const BlockRequest& o) const {
    return piece == o.piece && block == o.block && offset == o.offset && length == o.length;
  }
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // ---- what the transfer asks of the connection ----
  // Closes the connection once with a reason (null: none) and detaches it
  // from its transfer (TorrentFile::RemovePeerAt; a metadata source makes the
  // transfer pick another one).
  virtual void disconnect(const char* reason) = 0;
  // Once-a-second upkeep: request time-outs, new requests, keep-alive.
  virtual void tick() = 0;
  // Interested exactly when the transfer downloads with metadata and the
  // remote has a requestable piece or requests are outstanding.
  virtual void UpdateInterest() = 0;
  // Disconnects a connection that has become useless; true when it did.
  virtual bool CheckStillUseful() = 0;
  virtual void SendHave(uint32_t piece) = 0;
  virtual void SendBadPiece(uint32_t piece) = 0;
  virtual void SendUploadOnly(bool complete) = 0;
  // Whether the block is in the outstanding or given-up request lists.
  virtual bool HasBlockRequest(const BlockRequest& request) const;
  // Removes the block from both lists.
  virtual void DropBlockRequest(const BlockRequest& request);
  // The metadata has arrived: the remote's piece bitfield gets its size.
  virtual void OnMetadataKnown() = 0;
  // Continues an accepted connection's handshake with the transfer, or
  // refuses it ("No such torrent") when given none.
  virtual void start_handshake(TorrentFile* torrent) = 0;
  // Joins the transfer's peer list (TorrentFile::AddPeer) and bandwidth channels.
  virtual void AttachToTorrent(TorrentFile* torrent) = 0;
  virtual void SetPeer(const std::shared_ptr<WirePeer>& peer) = 0;
  // Starts connecting to the address, with the handler installed on the way
  // (null: the transport needs none).
  virtual void Connect(const SockAddr& address, std::unique_ptr<EncryptHandler> handler) = 0;
  virtual void ApplyLocalRateLimit() = 0;
  // Gives back one hold on the socket; the last one lets a closed socket go.
  virtual void release_hold() = 0;

  // ---- fields the transfer reads or writes ----
  bool handshake_completed = false;
  bool supports_metadata = false;       // the remote speaks the metadata extension
  bool metadata_source = false;         // asked for the metadata now
  bool metadata_picked_before = false;  // was a metadata source already
  bool closed_while_pending = false;    // the socket closed while it waited
  int64_t torrent_index = -1;           // its place in the transfer's peer list
  int32_t hold_count = 0;
  // The folder's handle of the device; compared, never read by the transfer.
  std::shared_ptr<WirePeer> peer;
  uint8_t peer_id[20] = {};
  uint32_t peer_id_length = 0;
  uint16_t short_tag = 0;     // printed as "[%04X]"
  int64_t last_activity = 0;  // seconds clock
  // Rates (bytes per second) summed by the transfer's tick.
  int64_t download_rate = 0;
  int64_t upload_rate = 0;
  int64_t busy_download_rate = 0;
  // Bytes of the current minute and the minute average (the session's
  // minute tick counts its first two minutes here).
  int64_t minute_bytes = 0;
  float minute_average = 0;
  int32_t minutes_measured = 0;
  // Requests sent and not answered, and those given up (time-out, cancel)
  // whose answer may still come.
  std::vector<BlockRequest> outstanding_requests;
  std::vector<BlockRequest> given_up_requests;
  // The remote's pieces: bit i in byte i / 8 at bit i % 8.
  Vector<uint8_t> piece_bits;
  uint64_t have_count = 0;
  uint8_t upload_only_id = 0;  // 0: the remote has no upload-only extension
  int transport = 0;
};

// What the folder's connect step tells a transfer of a peer to reach: the
// folder's handle of the device (only compared here), its id, its last
// address and how that address reaches it.
struct PeerTarget {
  std::shared_ptr<WirePeer> record;
  uint8_t id[20] = {};
  SockAddr address;
  int transport = 0;
};

// Makes the connection object of a transport kind (0 to 4), marked for that
// kind: a peer wire connection, unless a test has put a maker of its own in
// place (null puts the peer wire back).
using PeerConnectionFactory = PeerConnection* (*)(int transport);
void SetPeerConnectionFactory(PeerConnectionFactory factory);
PeerConnectionFactory GetPeerConnectionFactory();
