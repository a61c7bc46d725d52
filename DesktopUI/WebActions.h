// What the dispatcher's action groups share: the call an action handler
// gets, the rows each group gives, and the parameter readers. One file per
// group (WebActions<Group>.cpp) defines its rows.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/templates.h"

class BencEntity;
class CoreLock;
class FolderKey;
class MdFolderInfo;
class PasswordCheckLimit;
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
  // The limit on the caller's password checks; null for the desktop window.
  PasswordCheckLimit* password_limit = nullptr;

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
// The current master folder's record named by the decimal "folderid", null
// when there is no master folder, no such record, or the record is removed
// (not listed).
MdFolderInfo* FindFolderInfoParam(const ActionCall& call);
// The text of a folder's key (its secret's text); empty when the key has no
// secret.
qstring GetFolderSecretText(const SyncFolder& folder);
// The key fields of an unmanaged key: "secret", "secrettype",
// "readonlysecret" (read-write keys only), "canencrypt" and
// "encryptedsecret" (only when it can encrypt). Nothing for other keys.
void AddKeyFields(BencEntity& out, const FolderKey* key);
// A decimal folder id: false for a missing, empty or non-numeric text.
bool ParseFolderId(const char* text, uint64_t* id);
// "error" = a core error code and, when it is not 0, "message" = its text.
void SetErrorFields(BencEntity& out, int32_t code);
