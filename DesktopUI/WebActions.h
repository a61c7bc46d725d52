// What the dispatcher's action groups share: the call an action handler
// gets, the rows each group gives, and the parameter readers. One file per
// group (WebActions<Group>.cpp) defines its rows.
#pragma once

#include <cstdint>
#include <span>

class BencEntity;
class CoreLock;
class SyncFolder;

// One action call, under the core lock on the caller's thread.
struct ActionCall {
  const char* action;
  const BencEntity* params;  // text values; null when none were given
  BencEntity& reply;
  bool from_desktop;  // the desktop window, not the browser
  // The request came from this machine (the desktop window always does).
  bool from_loopback = false;
  // The dispatcher's hold of the core lock, for an action that must wait
  // without it; null when the caller gave none.
  CoreLock* lock = nullptr;

  // The text of a parameter, null when it is missing or not text.
  const char* Param(const char* name) const;
  // A failed precondition: "error" = text; the dispatcher answers 500.
  uint16_t Fail(const char* text);
  // The name is unknown in this context (as for an unknown action): 400.
  uint16_t Unknown();
  // Puts `value` under "value", replacing any there.
  void SetValue(BencEntity& value);
};

// Answers the status: 200 when the action ran (its reply may still carry an
// "error" code from the core), or what Fail or Unknown gave.
using ActionHandler = uint16_t (*)(ActionCall& call);

struct ActionRow {
  const char* name;
  ActionHandler handler;
};

// Each group's rows. Names are unique across groups.
std::span<const ActionRow> AppActions();       // application and system
std::span<const ActionRow> FolderActions();    // folders, browsing, selective sync
std::span<const ActionRow> DeviceActions();    // devices, master folder, identity
std::span<const ActionRow> SettingsActions();  // settings, proxy, local storage
std::span<const ActionRow> LinkActions();      // links, access, notifications, history

// True only for the text "true"; any text other than "true", "false" or the
// empty text also records an assertion line.
bool ParseBoolParam(const char* text);
// The running folder named by the decimal "folderid", or null when it is
// missing, empty, not a number or unknown.
SyncFolder* FindFolderParam(const ActionCall& call);
// A decimal number with an optional leading '-' and nothing else around it,
// in 64 bits; false (out unchanged) for anything else.
bool ParseDecimalParam(const char* text, int64_t* out);
