// The transfer's messages to the sync thread and the files controller (see
// TorrentThreadMessages.h).
#include "transfer/TorrentThreadMessages.h"

#include "net/network.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentFilesController.h"

SyncTorrentMetaReceivedThreadMessage::SyncTorrentMetaReceivedThreadMessage(
    std::weak_ptr<TorrentFilesController> controller, const TorrentEntry& entry, const Vector<uint8_t>& metadata)
    : controller_(std::move(controller)), entry_(entry.Clone()), metadata_(metadata) {}

SyncTorrentMetaReceivedThreadMessage::~SyncTorrentMetaReceivedThreadMessage() = default;

void SyncTorrentMetaReceivedThreadMessage::Execute() {
  // The folder may have gone meanwhile: then there is nowhere to store it.
  if (std::shared_ptr<TorrentFilesController> controller = controller_.lock())
    controller->StoreTorrentMeta(entry_->GetFileHash(), metadata_);
}

// Deletes under the network lock, since the transfer is otherwise used on the network thread; the
// pointer is cleared afterwards so a second Execute deletes nothing.
void DeleteTorrentFileMessage::Execute() {
  NetworkLock lock;
  delete transfer_;
  transfer_ = nullptr;
}

TorrentEntryMessage::TorrentEntryMessage(const TorrentEntry& entry)
    : path_(entry.GetLogicalPath()), entry_(entry.Clone()) {}

TorrentEntryMessage::~TorrentEntryMessage() = default;

// SetNameOnDisk is called only when the names differ. An empty copy name turns the live entry's
// name on disk back into its sync name.
void TorrentEntryMessage::RestoreNameOnDisk(TorrentEntryTarget& target) const {
  const qstring name = entry_->GetNameOnDisk();
  if (target.GetNameOnDisk() != name) target.SetNameOnDisk(name.c_str());
}

void EntryChangedOnDiskMessage::Execute(TorrentEntryTarget& target) {
  // Flag 1 also marks the entry for a rescan; flag 0 only reports the path as changed.
  if (flag_) target.SetChangedOnDiskFlag();
  target.NotifyFileChange();
}

void SyncResetHavePiecesThreadMessage::Execute(TorrentEntryTarget& target) {
  RestoreNameOnDisk(target);
  target.ResetHavePieces();
}

SyncTorrentFinishThreadMessage::SyncTorrentFinishThreadMessage(const TorrentEntry& entry, int download_type,
                                                               TorrentFile* transfer)
    : TorrentEntryMessage(entry), download_type_(download_type), transfer_(transfer) {
  // This count is released in the destructor, whether or not Execute ran.
  transfer_->storage().AddPendingJob();
}

SyncTorrentFinishThreadMessage::~SyncTorrentFinishThreadMessage() {
  NetworkLock lock;
  // The count is released before CheckCanDelete so that the check sees it gone. The transfer may
  // leave the list there, so nothing follows.
  transfer_->storage().ReleasePendingJob();
  transfer_->CheckCanDelete();
}

void SyncTorrentFinishThreadMessage::Execute(TorrentEntryTarget& target) {
  // The name is restored first, so the post-download jobs see the copy's name on disk.
  RestoreNameOnDisk(target);
  target.OnTorrentFinished(*entry_, transfer_, download_type_);
}
