// The tunable and advanced settings of the configuration file: which names
// they are, and the values given for them, each checked by the settings
// validator when it is read so that a bad value stops the file's load.
#include "core/linux/src/AdvancedSettings.h"

#include <cstdint>
#include <cstring>

#include "foundation/strfmt.h"

AdvancedSettings& AdvancedSettings::Instance() {
  static AdvancedSettings* instance = new AdvancedSettings;
  return *instance;
}

AdvancedSettings::AdvancedSettings() {
  // The configuration file also gives the rows no interface may change.
  Settings::CollectByFlags(all_, kSettingTunable | kSettingAdvanced | kSettingFileOnly);
  Settings::CollectByFlags(advanced_, kSettingAdvanced);
}

namespace {

SettingId find_in(const Vector<SettingId>& ids, const char* name) {
  if (!name) return kNoSetting;
  for (SettingId id : ids) {
    const SettingsEntry* e = Settings::GetEntry(id);
    if (e && strcmp(e->name, name) == 0) return id;
  }
  return kNoSetting;
}

}  // namespace

bool AdvancedSettings::Has(const char* name) const { return find_in(all_, name) != kNoSetting; }

int AdvancedSettings::GetType(const char* name) const {
  SettingId id = find_in(all_, name);
  return id == kNoSetting ? -1 : Settings::GetType(id);
}

bool AdvancedSettings::Append(const char* name, const char* text) {
  SettingId id = find_in(all_, name);
  if (id == kNoSetting) return false;
  if (Settings::ValidateValue(id, text, false) != kSettingOk) return false;
  pending_.push_back(Pending{id, qstring(text)});
  return true;
}

bool AdvancedSettings::SetBool(const char* name, bool value) { return Append(name, value ? "1" : "0"); }

bool AdvancedSettings::SetInt(const char* name, int64_t value) {
  // The settings cut a number to their row's width without a word (and a
  // range rule may not look at the width): a value that does not fit is
  // refused here.
  int type = GetType(name);
  if (type == kSettingInt32 && (value < INT32_MIN || value > INT32_MAX)) return false;
  if (type == kSettingUint8 && (value < 0 || value > UINT8_MAX)) return false;
  char text[32];
  format_buf(text, sizeof text, "%Ld", value);
  return Append(name, text);
}

bool AdvancedSettings::SetString(const char* name, const char* value) { return Append(name, value ? value : ""); }

void AdvancedSettings::ApplyPending() {
  for (const Pending& p : pending_) Settings::SetFromText(p.id, p.text.c_str());
  pending_.clear();
}
