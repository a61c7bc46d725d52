// The desktop logic of the graphical run (delayed tasks, user
// notifications). The core tells it when it is up; the headless run has none.
#pragma once

class SyncDesktopLogic {
 public:
  // Null in the headless run.
  static SyncDesktopLogic* GetInstance() { return nullptr; }
  void OnCoreUp() {}
};
