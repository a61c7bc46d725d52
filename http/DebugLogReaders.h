// Readers of the in-memory log as JSON lines: each caller (a web session,
// else a client address) keeps its own position, so that two clients never
// take each other's lines. At most kMaxReaders callers are remembered; the
// one unused longest is forgotten first and reads from the oldest line
// again when it comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/templates.h"

class DebugLogReaders {
 public:
  static constexpr size_t kMaxReaders = 32;

  // The lines this caller has not been given yet, oldest first.
  std::vector<qstring> Read(const qstring& caller);
  size_t Count();

  static DebugLogReaders& Instance();

 private:
  struct Reader {
    qstring caller;
    uint64_t position = 0;
    uint64_t used = 0;
  };
  Mutex mutex_;
  std::vector<Reader> readers_;
  uint64_t uses_ = 0;
};
