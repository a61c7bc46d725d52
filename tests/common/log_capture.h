// Captures the log lines a test causes: every log call but log_error reaches
// the memory ring while one of these exists (debug logging is switched on so
// that lines of any category pass); log_error's lines are read from the main
// log.
#pragma once

#include <algorithm>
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
  // Everything logged so far (for a failure message).
  std::string Text() const {
    std::string all(ring_.data(), ring_.size());
    all.erase(std::remove(all.begin(), all.end(), '\0'), all.end());
    return all;
  }
  // Forgets what was logged so far.
  void Clear() { mem_log_init(ring_.data(), ring_.size()); }

 private:
  std::vector<char> ring_;
  bool saved_;
};

// Lines the main log gained since the last call (lines written whatever the
// log mask, through log_error, go there and not to the memory ring).
inline std::string new_main_log_lines() {
  std::string text;
  log_read_new_lines(
      [](void* ctx, const char* line) {
        if (line) *static_cast<std::string*>(ctx) += std::string(line) + "\n";
        return true;
      },
      &text);
  return text;
}
