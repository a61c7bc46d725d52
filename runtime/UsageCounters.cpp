// Usage figures grown by the lower layers (see UsageCounters.h).
#include "runtime/UsageCounters.h"

#include <atomic>
#include <cstddef>

namespace {

// One atomic cell for each enumerator before kCount. As static storage every cell starts at zero,
// so a counter reads 0 until usage_set or usage_count touches it.
constexpr size_t kCounters = static_cast<size_t>(UsageCounter::kCount);
std::atomic<uint64_t> g_counters[kCounters];

std::atomic<uint64_t>& cell(UsageCounter counter) { return g_counters[static_cast<size_t>(counter)]; }

}  // namespace

const char* usage_counter_key(UsageCounter counter) {
  switch (counter) {
    case UsageCounter::kDirect: return "direct";
    case UsageCounter::kPingsReceived: return "ppr";
    case UsageCounter::kRelay: return "relay";
    case UsageCounter::kTrackerPeers: return "tpr";
    default: return "";
  }
}

void usage_count(UsageCounter counter, uint64_t amount) { cell(counter).fetch_add(amount); }

uint64_t usage_total(UsageCounter counter) { return cell(counter).load(); }

// Replaces the total outright, so any amount counted earlier in the run is dropped.
void usage_set(UsageCounter counter, uint64_t total) { cell(counter).store(total); }
