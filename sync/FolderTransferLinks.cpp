// The route from a transfer's peer wire connections to the folders (see
// FolderTransferLinks.h).
#include "sync/FolderTransferLinks.h"

#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"

namespace {

// An empty share id when the transfer has no key; find_entry then finds no folder.
Vector<uint8_t> share_of(const TorrentFile& transfer) {
  return transfer.folder_key() ? transfer.folder_key()->GetShareId() : Vector<uint8_t>();
}

// The folder's entry of the file, when the folder still runs and holds it.
SyncFileEntry* find_entry(const Vector<uint8_t>& share_id, const uint8_t info_hash[20], SyncFolder** folder) {
  *folder = FolderRegistry::Instance().FindByShareId(share_id);
  // `*folder` is set even when no entry is found, and SyncPeerDisconnectThreadMessage relies on
  // that for its fallback.
  if (!*folder || !(*folder)->GetFilesController()) return nullptr;
  return (*folder)->GetFilesController()->FindEntryByInfoHash(info_hash);
}

// Copies the share id and info hash when posted and looks both up again when run on the sync
// thread. A folder removed in between is simply skipped.
class ServedAndIdleThreadMessage : public SyncThreadMessage {
 public:
  ServedAndIdleThreadMessage(const Vector<uint8_t>& share_id, const uint8_t info_hash[20]) : share_id_(share_id) {
    memcpy(info_hash_, info_hash, sizeof info_hash_);
  }
  void Execute() override {
    SyncFolder* folder;
    if (SyncFileEntry* entry = find_entry(share_id_, info_hash_, &folder)) folder->OnServedAndIdle(entry);
  }

 private:
  Vector<uint8_t> share_id_;
  uint8_t info_hash_[20];
};

}  // namespace

SyncUpdatePeerFileInfoThreadMessage::SyncUpdatePeerFileInfoThreadMessage(std::weak_ptr<SyncPeer> peer,
                                                                         const Vector<uint8_t>& share_id,
                                                                         const uint8_t info_hash[20],
                                                                         int64_t peer_have_count, int64_t piece_count,
                                                                         const void* bitfield, size_t bitfield_bytes)
    : peer_(std::move(peer)), share_id_(share_id), peer_have_count_(peer_have_count), piece_count_(piece_count) {
  memcpy(info_hash_, info_hash, sizeof info_hash_);
  // Without bits or pieces, the bitfield stays empty.
  if (!bitfield || bitfield_bytes == 0 || piece_count <= 0) return;
  // The size comes from this device's piece count, the bytes from the peer:
  // copy what both allow and leave the rest zero.
  uint64_t words = (static_cast<uint64_t>(piece_count) + 31) / 32;
  // For 70 pieces this gives 3 words, or 12 bytes. A peer that sent 9 bytes fills 9 of them, and
  // the last 3 stay zero.
  uint64_t want = words * 4;
  size_t take = bitfield_bytes < want ? bitfield_bytes : static_cast<size_t>(want);
  uint32_t* out = bitfield_.append_uninit(static_cast<int64_t>(words));
  memset(out, 0, static_cast<size_t>(want));
  memcpy(out, bitfield, take);
}

void SyncUpdatePeerFileInfoThreadMessage::Execute() {
  // A peer already gone drops the update.
  std::shared_ptr<SyncPeer> peer = peer_.lock();
  if (!peer) return;
  SyncFolder* folder;
  SyncFileEntry* entry = find_entry(share_id_, info_hash_, &folder);
  if (!entry) return;
  // The count comes from the peer: never more than the file's pieces.
  const int64_t have = std::clamp<int64_t>(peer_have_count_, 0, static_cast<int64_t>(entry->GetPieceCount()));
  // The bytes passed are whole words, so they can run past the file's last piece; that padding is
  // zero.
  folder->UpdatePeerFileInfo(*peer, *entry, static_cast<int32_t>(have), reinterpret_cast<const uint8_t*>(bitfield()),
                             static_cast<size_t>(bitfield_words()) * sizeof(uint32_t));
}

SyncPeerDisconnectThreadMessage::SyncPeerDisconnectThreadMessage(const PeerID& peer, const Vector<uint8_t>& share_id,
                                                                 const uint8_t info_hash[20], const qstring& path,
                                                                 bool failed, const char* reason)
    : peer_(peer), share_id_(share_id), path_(path), failed_(failed), reason_(reason ? reason : "") {
  memcpy(info_hash_, info_hash, sizeof info_hash_);
}

void SyncPeerDisconnectThreadMessage::Execute() {
  SyncFolder* folder;
  SyncFileEntry* entry = find_entry(share_id_, info_hash_, &folder);
  bool failed = failed_;
  // When the current entry does not match the info hash, the entry at the transfer's path is used
  // instead.
  if (!entry && folder && folder->GetFilesController()) {
    // The transfer was of an older version: its end still frees the peer
    // for the current one, and its failure says nothing of that one.
    entry = folder->GetFilesController()->GetEntryByPath(path_);
    failed = false;
  }
  if (entry) folder->OnPeerDisconnected(entry, peer_, failed, reason_.c_str());
}

void PostPeerPieces(std::weak_ptr<SyncPeer> peer, const TorrentFile& transfer, int64_t have_count, int64_t piece_count,
                    const uint8_t* bits) {
  // One bit per piece, rounded up: 70 pieces give 9 bytes. The constructor pads these to whole
  // words.
  const size_t bytes = bits && piece_count > 0 ? static_cast<size_t>((piece_count + 7) / 8) : 0;
  SyncMessageThread::PostMessage(new SyncUpdatePeerFileInfoThreadMessage(
      std::move(peer), share_of(transfer), transfer.key(), have_count, piece_count, bits, bytes));
}

void PostPeerDisconnected(const PeerID& peer, const TorrentFile& transfer, bool failed, const char* reason) {
  // The path is taken now, so the disconnect can still be matched by path after the file's version
  // changes.
  SyncMessageThread::PostMessage(new SyncPeerDisconnectThreadMessage(
      peer, share_of(transfer), transfer.key(), transfer.entry().GetLogicalPath(), failed, reason));
}

void PostServedAndIdle(const TorrentFile& transfer) {
  // The message only carries ids; the folder and entry are found on the sync thread when it runs.
  SyncMessageThread::PostMessage(new ServedAndIdleThreadMessage(share_of(transfer), transfer.key()));
}
