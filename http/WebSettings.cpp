// The web layer's services to the settings.
#include "http/WebSettings.h"

#include "http/ValidateWebRestrictList.h"
#include "http/ValidateWebUserName.h"
#include "http/http_set_password.h"

// The settings call back through these function pointers to check user names and restrict lists
// and to turn a password into a credential.
SettingsWebServices http_settings_services() {
  SettingsWebServices services;
  services.validate_user_name = ValidateWebUserName;
  services.validate_restrict_list = ValidateWebRestrictList;
  services.make_credential = http_set_password;
  return services;
}
