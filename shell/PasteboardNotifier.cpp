// The clipboard's changes as a notification (see PasteboardNotifier.h).
#include "shell/PasteboardNotifier.h"

#include <mutex>

namespace {
// Process-wide state of the single notifier; every member is read and written only while holding
// mutex.
struct Notifier {
  std::mutex mutex;
  bool running = false;
  bool ignore_next = false;
  std::function<void()> post;
};
Notifier& notifier() {
  // Allocated once and never deleted, so no destructor runs at exit and calls made late in
  // shutdown still find a live object.
  static Notifier* n = new Notifier();
  return *n;
}
}  // namespace

void PasteboardNotifier::startNotify(std::function<void()> post) {
  Notifier& n = notifier();
  std::lock_guard<std::mutex> lock(n.mutex);
  // A second start while running keeps the first post function; stopNotify must come first to
  // replace it.
  if (n.running) return;
  n.running = true;
  n.ignore_next = false;
  n.post = std::move(post);
}

void PasteboardNotifier::stopNotify() {
  Notifier& n = notifier();
  std::lock_guard<std::mutex> lock(n.mutex);
  n.running = false;
  n.ignore_next = false;
  n.post = nullptr;
}

bool PasteboardNotifier::running() {
  Notifier& n = notifier();
  std::lock_guard<std::mutex> lock(n.mutex);
  return n.running;
}

void PasteboardNotifier::ignoreNextChange() {
  Notifier& n = notifier();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (n.running) n.ignore_next = true;
}

void PasteboardNotifier::Changed() {
  std::function<void()> post;
  {
    Notifier& n = notifier();
    std::lock_guard<std::mutex> lock(n.mutex);
    if (!n.running) return;
    // One flag skips one change: two ignoreNextChange calls before a change still skip only that
    // change.
    if (n.ignore_next) {
      n.ignore_next = false;
      return;
    }
    // Copied under the lock and called after release, so post may call back into the notifier
    // without deadlocking on the non-recursive mutex.
    post = n.post;
  }
  if (post) post();
}
