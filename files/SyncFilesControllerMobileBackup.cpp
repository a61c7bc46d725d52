// Remote versions answered by the backup's own (see
// SyncFilesControllerMobileBackup.h).
#include "files/SyncFilesControllerMobileBackup.h"

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncNode.h"
#include "foundation/qvlog.h"

void SyncFilesControllerMobileBackup::OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>>& entries, int32_t,
                                                        const SockAddr&) {
  for (const std::unique_ptr<SyncFileEntry>& remote : entries) {
    if (!remote || remote->GetState() == SyncFileEntry::kInvalid) {
      assert_failed(__FILE__, __LINE__);
      break;
    }
    SyncNode* node = tree_ ? tree_->FindNode(remote->GetPathVector()) : nullptr;
    SyncFileEntry* local = node ? node->entry : nullptr;
    if (!local) {
      Journal("got unknown file \"%s\" from remote peer for mobile backup, ignoring", remote->GetPath().c_str());
      continue;
    }
    // The local version becomes the newest again: owned and signed here,
    // with a new owner time.
    local->SetOwnerAndUser(*key_);
    key_->SignEntry(*local, true);
    EntryModified();
    Journal("got newer file \"%s\" from remote peer for mobile backup, updating local time", remote->GetPath().c_str());
  }
}
