// Counted, rate-limited refusal lines (see RefusalLog.h).
#include "foundation/RefusalLog.h"

#include "foundation/Clock.h"
#include "foundation/qvlog.h"

void RefusalLog::Refuse() {
  int64_t total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
  unreported_.fetch_add(1, std::memory_order_relaxed);
  int64_t now = static_cast<int64_t>(get_milliseconds());
  int64_t last = last_line_ms_.load(std::memory_order_relaxed);
  if (last >= 0 && now - last < kLogIntervalSeconds * 1000) return;
  // One thread wins the minute's line; the others only count.
  if (!last_line_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  int64_t n = unreported_.exchange(0, std::memory_order_relaxed);
  log_error("%s: refused %Ld since the last report (%Ld in all)", what_, n, total);
}
