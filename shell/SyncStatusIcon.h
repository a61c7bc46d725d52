// The tray icon's model: it chooses the icon for the panel's appearance
// (normal or dark), the pause variant while every folder is paused, a turn
// of rotated frames while files are synchronised (another turn as long as
// the core is still syncing), and the badge of things waiting for the user
// as the indicator's label and attention icon. It follows the notification
// centre's names listed in kObservedNames.
#pragma once

#include <cstdint>
#include <string>

#include "shell/StatusIconView.h"

class TrayCore;

class SyncStatusIcon {
 public:
  // One turn and the frames drawn for it.
  static constexpr int kTurnMs = 2000;
  static constexpr int kFrames = 8;
  // The notification names the icon acts on (null-terminated).
  static const char* const kObservedNames[];

  // Shows the first look at once. Neither is owned.
  SyncStatusIcon(TrayCore& core, StatusIconView& view);
  // Ends the turn and the hold.
  ~SyncStatusIcon();
  SyncStatusIcon(const SyncStatusIcon&) = delete;
  SyncStatusIcon& operator=(const SyncStatusIcon&) = delete;

  // A notification of the centre by name; other names are ignored.
  void OnNotification(const std::string& name);
  // The panel's appearance changed.
  void SetDark(bool dark);
  // The frame timer fired.
  void OnFrame();

  bool rotating() const { return rotating_; }
  int frame() const { return frame_; }
  const StatusIconLook& look() const { return look_; }

  // The look for a state (a frame of 0 is the icon at rest).
  static StatusIconLook LookFor(bool dark, bool paused, int frame, int64_t badge);

 private:
  void StartTurning();
  void StopTurning();
  void UpdateBadge();
  void Show();

  TrayCore& core_;
  StatusIconView& view_;
  bool dark_ = false;
  bool paused_ = false;
  bool rotating_ = false;
  int frame_ = 0;
  int64_t badge_ = 0;
  StatusIconLook look_;
};
