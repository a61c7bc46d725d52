// The HTML interface's one action dispatcher. Pages act through named
// actions with text parameters; the script bridge of the desktop window and
// the web port's action handler both call it, and send the reply to the page
// as JSON.
#pragma once

#include <cstdint>

class BencEntity;

class SyncWebInterface {
 public:
  // Runs `action` with its text parameters (a dictionary, or null for none)
  // and fills `reply`, which always ends with the integer "status". Answers
  // that status: 200, 400 for an unknown action, 500 for a failed
  // precondition. Takes the core lock for the whole call.
  static uint16_t ProcessAction(const char* action, const BencEntity* params, BencEntity& reply,
                                bool from_desktop);
};
