// The settings that the configuration file may set by their own names (the
// tunable and advanced rows of the settings tables), and the list of values
// the file gave for them, kept until the file is applied after "settings.dat"
// has been loaded.
#pragma once

#include <vector>

#include "foundation/templates.h"
#include "runtime/settings.h"

class AdvancedSettings {
 public:
  // The registry, made on first use from the settings tables.
  static AdvancedSettings& Instance();

  // Whether the name is a tunable or advanced setting.
  bool Has(const char* name) const;
  // The setting's type code, or -1 when the name is not one of them.
  int GetType(const char* name) const;
  // The advanced rows (the list the developer API shows).
  const Vector<SettingId>& advanced() const { return advanced_; }

  // Append to the pending list (a boolean as "1" or "0", an integer in
  // decimal). Each value is first checked with the settings validator (an
  // integer also against its row's width): false, with nothing appended,
  // when it refuses the value or the name is unknown.
  bool SetBool(const char* name, bool value);
  bool SetInt(const char* name, int64_t value);
  bool SetString(const char* name, const char* value);

  // Sets every pending value, in the order given, and empties the list.
  void ApplyPending();
  void ClearPending() { pending_.clear(); }
  size_t pending_count() const { return pending_.size(); }

 private:
  AdvancedSettings();
  bool Append(const char* name, const char* text);

  struct Pending {
    SettingId id;
    qstring text;
  };
  Vector<SettingId> all_;       // flags 0x40 or 0x80
  Vector<SettingId> advanced_;  // flag 0x80
  std::vector<Pending> pending_;
};
