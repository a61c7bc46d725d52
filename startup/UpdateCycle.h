// The update check cycle over the update check: a check the program starts
// by itself turns into an information-only check a second later; a check
// the user asks for goes at once and says so to the server ("forced=1").
// A newer version found is announced to the user as a desktop notification.
// Nothing is ever downloaded or installed: the notice is all an update does.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/templates.h"

class UpdateCycle {
 public:
  struct Calls {
    // Starts one check, with "forced=1" when `forced`; its outcome comes
    // back through OnCheckDone. False when none could be started.
    std::function<bool(bool forced)> start;
    // Shows the user that this version is available (its message: the
    // server's text, shown as text).
    std::function<void(int64_t version, const qstring& message)> announce;
  };

  // `own_version`: this program's version as one number.
  UpdateCycle(Calls calls, int64_t own_version);

  // Once the configuration is loaded: with automatic checks on, a check in
  // the background (an information check one second after `now`).
  void Setup(bool automatic, int64_t now);
  // A check the user asked for: at once, forced. False when it could not
  // be started.
  bool CheckNow();
  // The seconds tick: runs the information check once it is due, and hands
  // a found version to `announce` (the tick runs where the user interface
  // may be called).
  void Tick(int64_t now);
  // The outcome of a started check: whether a reply came, and the newest
  // version and message it named.
  void OnCheckDone(bool replied, int64_t newest, const qstring& message);

  bool checking_info() const;
  bool forced() const;

 private:
  // Whether a check may go now; a background check asked for outside any
  // cycle is turned into the information check instead.
  bool MayCheck(int64_t now);
  // Starts the check with the lock let go meanwhile.
  bool Launch(std::unique_lock<std::mutex>& lock);

  Calls calls_;
  const int64_t own_version_;
  mutable std::mutex mutex_;
  bool forced_ = false;
  bool checking_info_ = false;
  // Never set here: an update is never made, only announced. Kept so the
  // cycle reads as it would with an installer.
  bool making_update_ = false;
  int64_t info_due_ = 0;  // seconds; 0 when no information check waits
  bool has_news_ = false;
  int64_t news_version_ = 0;
  qstring news_message_;
};

// The process's cycle, over UpdateCheck and the user-interface listeners'
// notifications.
UpdateCycle& ProcessUpdateCycle();
// The graphical run, once the configuration is loaded: the cycle follows
// the seconds tick and, with "check_update" on, checks in the background.
// Lock the core.
void StartUpdateCycle();
