// Refusals of peers' work beyond a bound (a full queue, too many connections,
// a frame too large): each bound counts what it refused and writes one line
// at most once a minute, with the number refused since its last line, so a
// flood cannot flood the log as well. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

class RefusalLog {
 public:
  // Seconds between two lines of one bound.
  static constexpr int64_t kLogIntervalSeconds = 60;

  // `what` names the bound in its line; it must outlive the object (a
  // literal).
  explicit RefusalLog(const char* what) : what_(what) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts one refusal and, when the last line is a minute old (or there
  // was none), writes "<what>: refused N since the last report (T in all)".
  void Refuse();
  int64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const char* what_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> unreported_{0};
  // Monotonic milliseconds of the last line; -1 before the first.
  std::atomic<int64_t> last_line_ms_{-1};
};
