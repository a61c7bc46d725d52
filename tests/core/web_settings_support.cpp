// Every core test runs with the web layer's settings services installed, as
// the core main installs them before the settings load.
#include "core/gui/settings.h"
#include "http/WebSettings.h"

namespace {

[[maybe_unused]] const bool g_installed = [] {
  Settings::SetWebServices(http_settings_services());
  return true;
}();

}  // namespace
