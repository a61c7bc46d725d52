// What a transfer's peer wire connection tells the folder, the one route
// from the wire to the folder: a device's pieces of a file (a have, a
// bitfield, have-all or have-none) go into the folder's availability table
// at once, without waiting for the next merge, and a connection this device
// opened that has ended (failed or not) goes into the download scheduling's
// per-peer records. The connection calls its device handle (SyncPeer) on the
// network thread; the handle posts one of these messages, and the sync
// thread finds the folder among the running folders by the share id of the
// transfer's key and the file by its info hash (the transfer itself may be
// gone by then).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/strfmt.h"
#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/PeerID.h"

class SyncPeer;
class TorrentFile;

// The pieces a device has of one file.
class SyncUpdatePeerFileInfoThreadMessage : public SyncThreadMessage {
 public:
  // `piece_count` is this device's piece count of the file; the bitfield
  // (memory order) is copied in 32-bit words as far as both its length and
  // the piece count allow, the rest zero. No bytes (or no pieces) means no
  // bitfield.
  SyncUpdatePeerFileInfoThreadMessage(std::weak_ptr<SyncPeer> peer, const Vector<uint8_t>& share_id,
                                      const uint8_t info_hash[20], int64_t peer_have_count, int64_t piece_count,
                                      const void* bitfield, size_t bitfield_bytes);
  // When the device's record is still alive and its folder runs and holds
  // the file: SyncFolder::UpdatePeerFileInfo.
  void Execute() override;

  int64_t peer_have_count() const { return peer_have_count_; }
  int64_t piece_count() const { return piece_count_; }
  // The bitfield's words, or null when there is none.
  const uint32_t* bitfield() const { return bitfield_.empty() ? nullptr : bitfield_.begin(); }
  int64_t bitfield_words() const { return bitfield_.size(); }

 private:
  std::weak_ptr<SyncPeer> peer_;
  Vector<uint8_t> share_id_;
  uint8_t info_hash_[20];
  int64_t peer_have_count_;
  int64_t piece_count_;
  Vector<uint32_t> bitfield_;
};

// A connection this device opened for a file has ended.
class SyncPeerDisconnectThreadMessage : public SyncThreadMessage {
 public:
  // `path`: the file's logical path when the transfer began.
  SyncPeerDisconnectThreadMessage(const PeerID& peer, const Vector<uint8_t>& share_id, const uint8_t info_hash[20],
                                  const qstring& path, bool failed, const char* reason);
  // When the folder runs and holds the file: SyncFolder::OnPeerDisconnected.
  // A transfer of an older version of the file (no entry has its info hash
  // any more) still frees the peer for the current version, never as a
  // failure of that one.
  void Execute() override;

 private:
  PeerID peer_;
  Vector<uint8_t> share_id_;
  qstring path_;
  uint8_t info_hash_[20];
  bool failed_;
  std::string reason_;
};

// Network thread, network lock held: the messages for a transfer's
// connection, posted to the sync thread.
void PostPeerPieces(std::weak_ptr<SyncPeer> peer, const TorrentFile& transfer, int64_t have_count, int64_t piece_count,
                    const uint8_t* bits);
void PostPeerDisconnected(const PeerID& peer, const TorrentFile& transfer, bool failed, const char* reason);
// The transfer holds the whole file and the last connection a device opened
// for it has ended: the folder unloads it if it is still idle then.
void PostServedAndIdle(const TorrentFile& transfer);
