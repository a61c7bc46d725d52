// Access requests (see AccessRequestController.h). Stored requests are kept
// as read until the request handling takes them over.
#include "identity/AccessRequestController.h"

#include "foundation/SyncSerializer.h"

void AccessRequestController::Load(const BencEntity* value) {
  if (value && (value->is_list() || value->is_dict()))
    requests_.copy_from(*value);
  else
    requests_.init_list();
}

void AccessRequestController::Save(SyncSerializer& out) const {
  out.WriteString("access_requests");
  if (requests_.is_list() || requests_.is_dict())
    out.WriteEntity(requests_);
  else
    out.WriteRaw("le");
}

void AccessRequestController::RemoveFolderRequests(SyncFolder*) {}
