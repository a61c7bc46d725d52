// A scripted peer connection: it implements only the calls a transfer makes
// on a connection, holds the file's bytes in memory, and when asked to serve
// requests blocks through the transfer's picker and delivers them at once
// (optionally corrupted or twice), the way the peer wire would after the
// remote answered. It records what the transfer told it. Header only, so the
// benchmarks drive the same peer.
#pragma once

#include <time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/EncryptHandler.h"
#include "foundation/MemoryPool.h"
#include "transfer/PeerConnection.h"
#include "transfer/TorrentFile.h"

class ScriptedPeer : public PeerConnection {
 public:
  // `content` (the whole file, `size` bytes) outlives the peer. `id` names
  // the remote device; `has` lists the pieces it holds (null: all).
  ScriptedPeer(TorrentFile* torrent, const uint8_t* content, uint64_t size, uint8_t id)
      : torrent_(torrent), content_(content), size_(size) {
    memset(peer_id, id, sizeof peer_id);
    peer_id_length = sizeof peer_id;
    short_tag = static_cast<uint16_t>(id << 8 | id);
  }

  // Joins the transfer as a connection whose handshake is done.
  void Attach() {
    torrent_->AddPeer(this);
    handshake_completed = true;
    if (piece_bits.empty() && torrent_->piece_count() > 0)
      SetPieces(std::vector<bool>(static_cast<size_t>(torrent_->piece_count()), true));
  }
  // Holds only the pieces for which `has` is true.
  void SetPieces(const std::vector<bool>& has) {
    piece_bits.clear();
    uint8_t* bits = piece_bits.append_uninit(static_cast<int64_t>((has.size() + 7) / 8));
    memset(bits, 0, static_cast<size_t>((has.size() + 7) / 8));
    have_count = 0;
    for (size_t i = 0; i < has.size(); i++) {
      if (!has[i]) continue;
      bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
      have_count++;
    }
  }
  bool attached() const { return torrent_index >= 0; }

  // Asks the picker once and delivers every block it hands out (a block the
  // receive pool has no room for waits for the next call). The number of
  // blocks delivered.
  int Serve() {
    if (!attached() || torrent_->state() != TorrentFile::kDownload) return Flush();
    BlockRequest requests[64];
    // Like the peer wire, it asks only for what fits its pipeline.
    const int room = max_requests - static_cast<int>(outstanding_requests.size());
    const int max = room < 64 ? room : 64;
    if (max <= 0) return Flush();
    const uint64_t started = ThreadNs();
    int n = torrent_->PickBlocks(piece_bits.begin(), static_cast<size_t>(piece_bits.size()), requests, budget, max,
                                 speed_class, last_piece_, &last_new_piece_, false, multiplier);
    const uint64_t spent = ThreadNs() - started;
    if (n > 0) {
      pick_ns += spent;
    } else {
      empty_picks++;
      empty_pick_ns += spent;
    }
    for (int i = 0; i < n; i++) {
      const BlockRequest& r = requests[i];
      if (r.offset == 0) started_pieces.push_back(r.piece);
      last_piece_ = static_cast<int64_t>(r.piece);
      outstanding_requests.push_back(r);
    }
    picked += n;
    return Flush();
  }

  // Script.
  int32_t budget = 1 << 20;
  int max_requests = 16;
  int speed_class = 3;
  int32_t multiplier = 1;
  // The first delivery of a block of this piece has a byte flipped.
  int64_t corrupt_piece = -1;
  // The next block goes to the transfer twice.
  bool duplicate_next = false;
  // Blocks asked for together are delivered last first.
  bool reverse = false;

  // Record.
  uint64_t picked = 0;
  // Processor time spent in picks that handed out blocks, and in those
  // that found nothing.
  uint64_t pick_ns = 0;
  uint64_t empty_picks = 0;
  uint64_t empty_pick_ns = 0;
  uint64_t delivered = 0;
  uint64_t duplicates_refused = 0;
  std::vector<uint64_t> started_pieces;  // in the order their first block was asked for
  std::vector<uint32_t> haves;
  std::vector<uint32_t> bad_pieces;
  std::vector<TorrentFile*> handshakes;
  std::string disconnect_reason;
  int disconnects = 0;
  int ticks = 0;
  int interest_updates = 0;
  int upload_only = 0;
  int releases = 0;
  int metadata_known = 0;
  // Where an outgoing connection went, with the encryption handler it got.
  SockAddr connected_to;
  std::unique_ptr<EncryptHandler> handler;

  // ---- PeerConnection ----
  void disconnect(const char* reason) override {
    disconnects++;
    disconnect_reason = reason ? reason : "";
    for (const BlockRequest& r : outstanding_requests) torrent_->ReleaseBlockRequest(r, false, true);
    outstanding_requests.clear();
    if (attached()) torrent_->RemovePeerAt(torrent_index);
  }
  void tick() override { ticks++; }
  void UpdateInterest() override { interest_updates++; }
  bool CheckStillUseful() override { return false; }
  void SendHave(uint32_t piece) override { haves.push_back(piece); }
  void SendBadPiece(uint32_t piece) override { bad_pieces.push_back(piece); }
  void SendUploadOnly(bool) override { upload_only++; }
  void OnMetadataKnown() override {
    metadata_known++;
    SetPieces(std::vector<bool>(static_cast<size_t>(torrent_->piece_count()), true));
  }
  void start_handshake(TorrentFile* torrent) override {
    handshakes.push_back(torrent);
    if (torrent) Attach();
  }
  void AttachToTorrent(TorrentFile* torrent) override { torrent->AddPeer(this); }
  void SetPeer(const std::shared_ptr<WirePeer>& record) override { peer = record; }
  void Connect(const SockAddr& address, std::unique_ptr<EncryptHandler> h) override {
    connected_to = address;
    handler = std::move(h);
  }
  void ApplyLocalRateLimit() override {}
  void release_hold() override {
    hold_count--;
    releases++;
  }

 private:
  static uint64_t ThreadNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  int Flush() {
    int done = 0;
    MemoryPool& pool = SyncMemoryPool::Instance().GetRecvPool();
    while (!outstanding_requests.empty()) {
      auto next = reverse ? outstanding_requests.end() - 1 : outstanding_requests.begin();
      BlockRequest r = *next;
      auto* data = static_cast<uint8_t*>(pool.Alloc(static_cast<size_t>(r.length)));
      if (!data) break;
      outstanding_requests.erase(next);
      const uint64_t at = r.piece * torrent_->piece_length() + r.offset;
      memcpy(data, content_ + at, static_cast<size_t>(r.length));
      if (corrupt_piece >= 0 && r.piece == static_cast<uint64_t>(corrupt_piece)) {
        data[0] ^= 0xFF;
        corrupt_piece = -1;
      }
      uint8_t* twice = nullptr;
      if (duplicate_next) {
        duplicate_next = false;
        twice = static_cast<uint8_t*>(pool.Alloc(static_cast<size_t>(r.length)));
        if (twice) memcpy(twice, data, static_cast<size_t>(r.length));
      }
      if (!torrent_->OnBlockReceived(r, data, this)) pool.Free(data);
      if (twice && !torrent_->OnBlockReceived(r, twice, this)) {
        pool.Free(twice);
        duplicates_refused++;
      }
      delivered++;
      done++;
    }
    return done;
  }

  TorrentFile* torrent_;
  const uint8_t* content_;
  uint64_t size_;
  int64_t last_piece_ = -1;
  int64_t last_new_piece_ = 0;
};
