// The management console client (see ManagementClient.h).
#include "reports/ManagementClient.h"

#include "foundation/SyncSerializer.h"

// No configuration names a management server yet.
std::unique_ptr<ManagedClient> ManagedClient::CreateIfConfigured() { return nullptr; }

void ManagedClient::SetState(const BencEntity* sit) {
  if (sit && sit->is_dict())
    state_.copy_from(*sit);
  else
    state_.init_dict();
}

void ManagedClient::Save(SyncSerializer& out) const {
  if (state_.is_dict())
    out.WriteEntity(state_);
  else
    out.WriteRaw("de");
}
