// The advanced settings by name, as the API reads and changes them: every
// setting flagged advanced with its current and default value, and a change
// of any number of them in one transaction that stores nothing unless every
// value is accepted.
#pragma once

#include "foundation/templates.h"

class BencEntity;

// The text a request value stands for: a byte string as it is, an integer
// (or a whole floating-point number) in decimal, a JSON boolean "true" or
// "false". False for anything else (a list, a dictionary, null).
bool RequestValueText(const BencEntity& value, qstring* text);

// Adds to the dictionary, in table order, {"value", "default_value"} under
// the key of every advanced setting (only the one named by `only`, when it is
// not null): JSON booleans for a boolean setting, texts otherwise. A secret
// setting's value is never given: its "value" is "".
void AdvancedSettingsToJson(const char* only, BencEntity& data);
// The same settings as a list of {"name", "type" ("number", "string",
// "boolean" or "unknown"), "value", "default_value"}, appended in table
// order to `list` (made a list when it is not one).
void AdvancedSettingsToList(const char* only, BencEntity& list);

enum class AdvancedChange { kNoneNamed, kRefused, kStored };

// Takes every parameter whose name is an advanced setting's key (other names
// are ignored) into one all-or-nothing transaction checked as coming from the
// any address. kStored: every value was accepted and is now in the settings
// record; `out` holds each changed setting's new value, typed by the
// setting. kRefused: nothing was stored; `out` holds each named setting's
// reason ("acceptable" for those that would have been taken). kNoneNamed:
// no parameter named an advanced setting; `out` is untouched. Network
// settings are not applied here.
AdvancedChange ChangeAdvancedSettings(const BencEntity& params, BencEntity& out);

// "'key1', 'key2', ..." of every advanced setting, built once.
const qstring& AdvancedSettingKeyList();
