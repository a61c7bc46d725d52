// The advanced settings: read all or one by name, and change any number of
// them in one all-or-nothing transaction.
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "core/AdvancedSettingsRequests.h"
#include "core/NetworkSettings.h"
#include "foundation/bencoding.h"

int apiv2::getClientSettingsAdvanced(ApiCall& call) {
  qstring name;
  const bool named = call.ReadString("#pname", &name) == 0;
  // A path segment always arrives as text.
  if (call.status()) return call.status();
  AdvancedSettingsToJson(named ? name.c_str() : nullptr, call.Data());
  return call.Success();
}

int apiv2::updateClientSettingsAdvanced(ApiCall& call) {
  BencEntity answer;
  switch (ChangeAdvancedSettings(call.params, answer)) {
    case AdvancedChange::kNoneNamed: {
      qstring message = "command requires at least one of the following parameters:  ";
      message += AdvancedSettingKeyList();
      return call.Error(7, message.c_str(), 400);
    }
    case AdvancedChange::kRefused: return call.Error(8, answer.to_json_string().c_str(), 400);
    case AdvancedChange::kStored: break;
  }
  ApplyNetworkSettings(false, true);
  call.Data() = answer;
  return call.Success();
}
