// Usage figures that the lower layers grow where the traffic or the packet
// is seen, and that the usage statistics keep in the core state file (its
// "stat" dictionary): process-wide counters, safe on any thread.
#pragma once

#include <cstdint>

enum class UsageCounter {
  kDirect,         // "direct": bytes of datagrams that are no discovery
                   // packets, and tunnel bytes over TCP or zRT2
  kPingsReceived,  // "ppr": discovery pings received
  kRelay,          // "relay": bytes read from relay connections and data
                   // records written to them
  kTrackerPeers,   // "tpr": peer lists received from trackers
  kCount
};

// The key of the counter in the "stat" dictionary.
const char* usage_counter_key(UsageCounter counter);
void usage_count(UsageCounter counter, uint64_t amount = 1);
uint64_t usage_total(UsageCounter counter);
// The stored total of an earlier run, from which the counter grows.
void usage_set(UsageCounter counter, uint64_t total);
