// The dirty flag of a master-folder record (see MdSerializable.h).
#include "identity/MdSerializable.h"

#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"

void MdSerializable::MarkDirty() {
  // Notify then asks for a save of the record's area.
  dirty_ = true;
  Notify();
}

void MdSerializable::SetDirty(bool dirty) {
  // SetDirty(false) stores the flag; Notify returns at once for a clean record.
  dirty_ = dirty;
  Notify();
}

void MdSerializable::Notify() const {
  if (!dirty_) return;
  MasterFolderController* controller = MasterFolderController::Current();
  SyncMasterFolder* master = controller ? controller->GetMasterFolder() : nullptr;
  // Without a current controller or master folder the flag stays set but no save is requested; the
  // area comes from GetType().
  if (master) master->RequestSave(GetType());
}
