// Per-caller readers of the in-memory log (see DebugLogReaders.h).
#include "http/DebugLogReaders.h"

#include "foundation/qvlog.h"

DebugLogReaders& DebugLogReaders::Instance() {
  static auto* readers = new DebugLogReaders;
  return *readers;
}

size_t DebugLogReaders::Count() {
  ScopedLock<Mutex> lock(mutex_);
  return readers_.size();
}

std::vector<qstring> DebugLogReaders::Read(const qstring& caller) {
  ScopedLock<Mutex> lock(mutex_);
  Reader* reader = nullptr;
  for (Reader& r : readers_)
    if (r.caller == caller) reader = &r;
  if (!reader) {
    // At 32 readers the one with the smallest use stamp is dropped; stamps come from ++uses_, so
    // no two tie.
    if (readers_.size() >= kMaxReaders) {
      size_t oldest = 0;
      for (size_t i = 1; i < readers_.size(); i++)
        if (readers_[i].used < readers_[oldest].used) oldest = i;
      readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    // A new or returning caller starts at position 0.
    readers_.push_back(Reader{caller, 0, 0});
    reader = &readers_.back();
  }
  reader->used = ++uses_;
  std::vector<qstring> lines;
  // Runs under the mutex, so the position one read leaves is where that caller's next read starts;
  // null lines are skipped.
  log_read_lines_after(
      &reader->position,
      [](void* context, const char* line) {
        if (line) static_cast<std::vector<qstring>*>(context)->push_back(line);
        return true;
      },
      &lines);
  return lines;
}
