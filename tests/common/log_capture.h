// Captures the log lines a test causes: every log call reaches the memory
// ring while one of these exists (debug logging is switched on so that lines
// of any category pass).
#pragma once

#include <string>
#include <vector>

#include "foundation/MemLog.h"
#include "foundation/qvlog.h"

class LogCapture {
 public:
  LogCapture() : ring_(1 << 16), saved_(DebugLogging.load()) {
    DebugLogging.store(true);
    mem_log_init(ring_.data(), ring_.size());
  }
  ~LogCapture() {
    mem_log_detach();
    DebugLogging.store(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Times the text occurs in the lines logged so far.
  int Count(const std::string& text) const {
    std::string all(ring_.data(), ring_.size());
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  // Forgets what was logged so far.
  void Clear() { mem_log_init(ring_.data(), ring_.size()); }

 private:
  std::vector<char> ring_;
  bool saved_;
};
