// The HTML interface's one action dispatcher. Pages act through named
// actions with text parameters; the script bridge of the desktop window and
// the web port's action handler both call it, and send the reply to the page
// as JSON.
#pragma once

#include <cstdint>

class BencEntity;
class PasswordCheckLimit;

class SyncWebInterface {
 public:
  // Runs `action` with its text parameters (a dictionary, or null for none)
  // and fills `reply`, which always ends with the integer "status". Answers
  // that status: 200, 400 for an unknown action, 500 for a failed
  // precondition. Takes the core lock for the whole call. `from_loopback`:
  // the browser's request came from this machine (the desktop window always
  // counts as such); first credentials are taken only from there.
  // `password_limit`: the limit on the browser's password checks (the
  // log-in limit of its address).
  static uint16_t ProcessAction(const char* action, const BencEntity* params, BencEntity& reply, bool from_desktop,
                                bool from_loopback = false, PasswordCheckLimit* password_limit = nullptr);

  // The debug switch of the process (its command line): only while it is on
  // do the actions that stall the core, end the process from the browser or
  // change debug options run. Off by default.
  static void EnableDebugActions(bool on);
  static bool DebugActionsEnabled();

  // The newsletter subscription of the web layer, which sits above this one
  // (true when a request went out); installed at start-up. Null: "setemail"
  // only records that an address was given.
  using EmailSubscriber = bool (*)(const char* email, const char* target);
  static void SetEmailSubscriber(EmailSubscriber subscriber);
  static EmailSubscriber GetEmailSubscriber();
};
