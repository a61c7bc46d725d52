// Desktop notifications through libnotify (the desktop's notification
// service on the session bus): the title and text as given (the text
// escaped for a service that reads bodies as markup), the category as
// the notification's category, no icon, normal urgency, the desktop's own
// time-out, and a default action whose click reaches the notifications'
// table on the main thread. A notification the desktop closes is forgotten
// by the table. Construct and destroy it on the GTK main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/MacNotifications.h"

class LibnotifyPresenter : public NotificationPresenter {
 public:
  // `table` receives the clicks and closings; it must outlive this.
  explicit LibnotifyPresenter(MacNotifications* table);
  ~LibnotifyPresenter() override;
  LibnotifyPresenter(const LibnotifyPresenter&) = delete;
  LibnotifyPresenter& operator=(const LibnotifyPresenter&) = delete;

  // Whether libnotify could be started (it needs no daemon yet).
  bool ready() const;

  void Show(uint64_t id, const std::string& title, const std::string& text, const std::string& category) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
