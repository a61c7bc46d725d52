// What the tray icon model needs of the indicator that shows it: the look
// (icon names, label, status), a frame timer while it turns, and a hold on
// idle and suspend while folders sync. The toolkit side implements it; tests
// record it.
#pragma once

#include <string>

enum class TrayStatus { kActive, kAttention };

struct StatusIconLook {
  std::string icon;
  // Shown instead of the icon while the status asks for attention.
  std::string attention_icon;
  // The badge: "" or the count ("9+" from ten on).
  std::string label;
  TrayStatus status = TrayStatus::kActive;

  bool operator==(const StatusIconLook&) const = default;
};

class StatusIconView {
 public:
  virtual ~StatusIconView() = default;
  virtual void ShowLook(const StatusIconLook& look) = 0;
  // Calls the model's OnFrame every `interval_ms` while running.
  virtual void RunFrameTimer(bool running, int interval_ms) = 0;
  // Held while the icon turns: the session neither idles nor suspends.
  virtual void HoldAwake(bool hold) = 0;
};
