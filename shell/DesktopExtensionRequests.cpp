// The file-manager plugin's requests over the desktop logic (see
// DesktopExtensionRequests.h).
#include "shell/DesktopExtensionRequests.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/SyncDesktopLogic.h"
#include "foundation/qvlog.h"
#include "platform/DesktopToolkit.h"
#include "platform/Localize.h"

// Shared with the question waiting on the main loop.
struct DesktopExtensionRequests::State {
  // The mutex guards all three fields, because the posted question runs on the main loop while the
  // destructor may run on another thread.
  std::mutex mutex;
  // False once the destructor has run; a question still queued then neither asks nor answers.
  bool alive = true;
  // At most one question is open at a time: while this is true, a further ConfirmRemoveCompletely
  // is answered false at once.
  bool asking = false;
  // Paths the user confirmed, each good for one removal from every device.
  std::vector<qstring> confirmed;
};

namespace {

constexpr uint32_t kLogLink = 0x8000;

// Lists at most kPathsShown paths, one per line; for example, 12 paths with a limit of 10 show 10
// lines followed by "and 2 more".
std::string question_text(const std::vector<qstring>& paths) {
  std::string text = LocalizeString("These items will be deleted from every device that syncs them:");
  const size_t shown = std::min(paths.size(), DesktopExtensionRequests::kPathsShown);
  for (size_t i = 0; i < shown; i++) text += "\n" + std::string(paths[i]);
  if (paths.size() > shown) {
    text += "\n";
    text += string_fmt(LocalizeString("and %d more"), static_cast<int>(paths.size() - shown)).c_str();
  }
  return text;
}

}  // namespace

DesktopExtensionRequests::DesktopExtensionRequests(SyncDesktopLogic* logic, MainLoopPoster poster)
    : logic_(logic), poster_(std::move(poster)), state_(std::make_shared<State>()) {}

// Clearing alive and confirmed under the lock stops a queued question from acting; the state
// itself lives on through the closure's shared reference.
DesktopExtensionRequests::~DesktopExtensionRequests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->alive = false;
  state_->confirmed.clear();
}

void DesktopExtensionRequests::SelectiveSyncPath(const qstring& path) { logic_->SelectiveSyncPath(path, false); }

// A complete removal must match a path that a question confirmed, and the match is erased, so each
// confirmation allows exactly one removal; other removals go straight to the logic.
void DesktopExtensionRequests::RemoveSyncFile(const qstring& path, bool completely) {
  if (completely) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = std::find(state_->confirmed.begin(), state_->confirmed.end(), path);
    if (it == state_->confirmed.end()) {
      log_info(kLogLink, "File-manager link: a removal from every device that the user did not confirm is refused");
      return;
    }
    state_->confirmed.erase(it);
  }
  logic_->RemoveSyncFile(path, completely);
}

int32_t DesktopExtensionRequests::StopDownloadingFile(const qstring& path) { return logic_->StopDownloadingFile(path); }

void DesktopExtensionRequests::ConfirmRemoveCompletely(const std::vector<qstring>& paths,
                                                       std::function<void(bool)> answer) {
  if (!answer) return;
  // Setting asking under the lock claims the single question slot before anything is posted.
  bool refuse = paths.empty() || !poster_;
  if (!refuse) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    refuse = state_->asking;
    state_->asking = true;
  }
  if (refuse) {
    log_info(kLogLink, "File-manager link: a removal from every device is refused (%s)",
             paths.empty() ? "no paths"
             : poster_     ? "a question is open"
                           : "no one to ask");
    answer(false);
    return;
  }
  std::string title = LocalizeString("Remove from all devices?");
  std::string text = question_text(paths);
  std::string yes = LocalizeString("Remove");
  std::string no = LocalizeString("Cancel");
  // The closure keeps its own reference to the state, so the state still exists when the question
  // runs after this object is gone.
  poster_([state = state_, paths, answer = std::move(answer), title, text, yes, no] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->alive) return;
    }
    // Ask waits for the user, so it runs without the lock held.
    const bool confirmed = GetDesktopToolkit().Ask(title, text, yes, no);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->asking = false;
      if (!state->alive) return;
      // Paths are added before answer runs so that removals requested inside answer find them.
      if (confirmed) state->confirmed.insert(state->confirmed.end(), paths.begin(), paths.end());
    }
    answer(confirmed);
    // What the answer did not use is not kept for later.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->confirmed.clear();
  });
}
