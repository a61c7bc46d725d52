// A desktop notification the core asks the shell to show: its category, its
// texts and the action a click on it runs. Notifications are shared: the
// shell keeps one until it drops it, and the action runs only when the user
// clicks. A notification about a folder holds the folder weakly, so a click
// that comes after the folder has gone does nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"

class SyncNotification {
 public:
  virtual ~SyncNotification() = default;
  SyncNotification(const SyncNotification&) = delete;
  SyncNotification& operator=(const SyncNotification&) = delete;

  const qstring& category() const { return category_; }
  const qstring& title() const { return title_; }
  const qstring& text() const { return text_; }
  // What the action works on: a path, a link or a window identifier.
  const qstring& argument() const { return argument_; }
  // Attached by the producer (1 for offers and the key-copied notice); the
  // actions do not read it.
  int32_t flag() const { return flag_; }

  // The click action, on the thread that calls it (the shell's main thread).
  // Nothing when the folder the notification was made for has gone.
  void Perform() const;

 protected:
  // `folder`: any handle whose owner resets it when the folder goes; empty
  // for a notification that names no folder.
  SyncNotification(const qstring& category, const qstring& title, const qstring& text, const qstring& argument,
                   int32_t flag, std::weak_ptr<const void> folder);

 private:
  virtual void Act() const {}

  const qstring category_;
  const qstring title_;
  const qstring text_;
  const qstring argument_;
  const int32_t flag_;
  const std::weak_ptr<const void> folder_;
  const bool names_folder_;
};

// A click does nothing.
class SyncNotificationDoNothing : public SyncNotification {
 public:
  SyncNotificationDoNothing(const qstring& category, const qstring& title, const qstring& text, int32_t flag,
                            std::weak_ptr<const void> folder = {});
};

// A click shows the path in the file manager (a folder opened, a file's
// folder shown).
class SyncNotificationOpenPath : public SyncNotification {
 public:
  SyncNotificationOpenPath(const qstring& category, const qstring& title, const qstring& text, const qstring& path,
                           int32_t flag, std::weak_ptr<const void> folder = {});

 private:
  void Act() const override;
};

// A click opens the link with its default handler: http, https and mailto
// links only, whoever supplied the text.
class SyncNotificationOpenUrl : public SyncNotification {
 public:
  SyncNotificationOpenUrl(const qstring& category, const qstring& title, const qstring& text, const qstring& url,
                          int32_t flag, std::weak_ptr<const void> folder = {});

 private:
  void Act() const override;
};

// A click shows the main window of the interface (the argument is not used).
class SyncNotificationOpenMainWindow : public SyncNotification {
 public:
  SyncNotificationOpenMainWindow(const qstring& category, const qstring& title, const qstring& text,
                                 const qstring& argument, int32_t flag, std::weak_ptr<const void> folder = {});

 private:
  void Act() const override;
};

// A click opens the interface's window of that identifier.
class SyncNotificationOpenWindow : public SyncNotification {
 public:
  SyncNotificationOpenWindow(const qstring& category, const qstring& title, const qstring& text,
                             const qstring& window_id, int32_t flag, std::weak_ptr<const void> folder = {});

 private:
  void Act() const override;
};

// The interface's windows as the window actions reach them. The desktop
// interface installs itself when it starts; while none is installed (a run
// without one) the window actions do nothing.
class NotificationWindows {
 public:
  virtual ~NotificationWindows() = default;
  virtual void ShowMainWindow() = 0;
  virtual void OpenWindow(const qstring& window_id) = 0;
};
// Not owned: it must outlive its installation. Null uninstalls.
void SetNotificationWindows(NotificationWindows* windows);
