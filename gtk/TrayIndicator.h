// The tray of the graphical run: an AyatanaAppIndicator (a
// StatusNotifierItem on the session bus, with its menu exported over
// dbusmenu) showing the tray icon model's looks and the tray menu model's
// items, the icons taken from our own icon folder. The panel counts as dark
// while the GTK theme prefers a dark variant or is named "...-dark"; a
// theme change is followed. While the icon turns, the session is held awake
// (SessionInhibit.h). Made and used on the GTK main thread.
#pragma once

#include <memory>
#include <string>

class SyncStatusIcon;
class TrayCore;
class TrayMenu;

class TrayIndicator {
 public:
  // Shows the indicator `id` at once.
  TrayIndicator(TrayCore& core, const std::string& id, const std::string& icon_folder);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // A notification of the shell's centre, for both models.
  void OnNotification(const std::string& name);

  SyncStatusIcon& icon();
  TrayMenu& menu();
  // Whether idle and suspend are held off.
  bool holding_awake() const;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

// "tray-icons" beside the running executable, where the build puts the icons.
std::string TrayIconFolder();
