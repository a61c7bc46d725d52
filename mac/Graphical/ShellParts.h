// The desktop shell's services in the graphical run, made and wired as one:
// the notifier the core reports to (registered "MacSyncListener", or the
// run's own), desktop notifications through libnotify, folder and
// placeholder icons, the file-manager link with its requests to the desktop
// logic, the receiver of paths opened with the program (a folder is shared,
// a placeholder selected for download), and the clipboard watch.
// The graphical run makes it on the main thread once the core's settings
// are loaded, starts it there, and stops it before the core shuts down.
// Only the graphical run has it.
#pragma once

#include <memory>
#include <string>

class MacSyncListenerNotifier;
class SyncDesktopLogic;
class SyncUIListenerController;

class ShellParts {
 public:
  struct Options {
    // Where the file-manager link's socket and the icons' pictures live.
    std::string storage_folder;
    // The notifier the run already made and registered with the registry
    // (it must outlive Stop). Null: the one registered there under
    // "MacSyncListener" when there is one, else the parts make their own
    // and register it (and take the registration back at Stop). Never a
    // second one: two registered notifiers would show each desktop
    // notification and alert twice.
    MacSyncListenerNotifier* notifier = nullptr;
    // Null: the process's own.
    SyncUIListenerController* registry = nullptr;
    SyncDesktopLogic* logic = nullptr;
    // Whether to serve the file-manager link.
    bool file_manager_link = true;
  };

  ShellParts();
  // Stops when still running.
  ~ShellParts();
  ShellParts(const ShellParts&) = delete;
  ShellParts& operator=(const ShellParts&) = delete;

  // Main thread, without the core lock. Makes every part, wires it to the
  // notifier, then registers the notifier with the UI-listener registry
  // (unless given one); when the core's state is already loaded the parts
  // hear that at once.
  // False (logged) when already running; a part that cannot start (no
  // link socket, no notification service) is logged and left out.
  bool Start(const Options& options);
  // The receiver of paths opened with the program (the instance channel's
  // thread; the run hands it to the start-up wiring): the running parts'
  // desktop logic opens them.
  static void OpenPath(const char* path);
  // Main thread, without the core lock, before the core shuts down: the
  // opening of paths and the notifier's registration (or the parts'
  // observers of a given one) first, then every part in reverse order.
  // Work still queued on the main loop then does nothing.
  void Stop();
  bool running() const;

  // The notifier in use (given or own); null while not running.
  MacSyncListenerNotifier* notifier();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};
