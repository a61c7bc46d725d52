// The file-manager plugin's requests as the desktop logic carries them out:
// select for download, remove from this device, stop a download, and
// remove from every device. The last one is asked of the user first, on
// the main loop, and the files go only on a "yes": a request to remove
// completely that the user has not confirmed removes nothing. While one
// such question is open or waiting, a further one is refused, so a plugin
// cannot stack questions up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/templates.h"
#include "shell/FinderExtensionLinker.h"
#include "shell/MacSyncListenerNotifier.h"

class SyncDesktopLogic;

class DesktopExtensionRequests : public ExtensionRequests {
 public:
  // The paths named in the question (the rest are counted).
  static constexpr size_t kPathsShown = 10;

  // `logic` must outlive this. `poster` null: removals from every device are
  // refused (there is no one to ask).
  DesktopExtensionRequests(SyncDesktopLogic* logic, MainLoopPoster poster);
  // A question still waiting is then not asked, and its answer never given.
  ~DesktopExtensionRequests() override;
  DesktopExtensionRequests(const DesktopExtensionRequests&) = delete;
  DesktopExtensionRequests& operator=(const DesktopExtensionRequests&) = delete;

  void SelectiveSyncPath(const qstring& path) override;
  // `completely`: only a path the user has just confirmed.
  void RemoveSyncFile(const qstring& path, bool completely) override;
  int32_t StopDownloadingFile(const qstring& path) override;
  // Any thread; the question runs on the main loop, and the answer is given
  // there (false at once when refused).
  void ConfirmRemoveCompletely(const std::vector<qstring>& paths, std::function<void(bool)> answer) override;

  struct State;

 private:
  SyncDesktopLogic* logic_;
  MainLoopPoster poster_;
  std::shared_ptr<State> state_;
};
