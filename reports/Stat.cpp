// Usage statistics counters and events (see Stat.h).
#include "reports/Stat.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "foundation/SyncSerializer.h"
#include "runtime/UsageCounters.h"

namespace {

std::mutex g_mutex;
BencEntity g_state;  // guarded by g_mutex
std::map<std::string, uint64_t> g_events;
std::atomic<uint64_t> g_refused_additions{0};
std::atomic<uint64_t> g_refused_nestings{0};
std::atomic<uint64_t> g_foreign_udp_bytes{0};

constexpr UsageCounter kGrown[] = {UsageCounter::kDirect, UsageCounter::kPingsReceived,
                                   UsageCounter::kRelay, UsageCounter::kTrackerPeers};

}  // namespace

void Stat::LoadState(const BencEntity* dict) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dict && dict->is_dict())
    g_state.copy_from(*dict);
  else
    g_state.init_dict();
  // The counters grow on from the totals of earlier runs.
  for (UsageCounter c : kGrown) {
    const int64_t total = g_state.get_int64(usage_counter_key(c), 0);
    usage_set(c, total > 0 ? static_cast<uint64_t>(total) : 0);
  }
}

void Stat::Save(SyncSerializer& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_state.is_dict()) g_state.init_dict();
  for (UsageCounter c : kGrown) {
    g_state.erase(usage_counter_key(c));
    g_state.set_int64(usage_counter_key(c), static_cast<int64_t>(usage_total(c)));
  }
  out.WriteEntity(g_state);
}

void Stat::SendInstallEvent() { SendEvent("syncMD", "install"); }

void Stat::SendUpgradeEvent(const char*) { SendEvent("syncMD", "upgrade"); }

void Stat::SendShutdownEvent() { SendEvent("syncMD", "shutdown"); }

void Stat::SendEvent(const char* category, const char* action) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events[std::string(category ? category : "") + "/" + (action ? action : "")]++;
}

void Stat::CountRefusedAddition() { g_refused_additions++; }
void Stat::CountRefusedNesting() { g_refused_nestings++; }
void Stat::AddForeignUdpBytes(uint64_t bytes) {
  g_foreign_udp_bytes += bytes;
  usage_count(UsageCounter::kDirect, bytes);
}
uint64_t Stat::RefusedAdditions() { return g_refused_additions; }
uint64_t Stat::RefusedNestings() { return g_refused_nestings; }
uint64_t Stat::ForeignUdpBytes() { return g_foreign_udp_bytes; }

void Stat::CountUsage(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_state.is_dict()) g_state.init_dict();
  const int64_t total = g_state.get_int64(key, 0);
  g_state.erase(key);
  g_state.set_int64(key, (total > 0 ? total : 0) + 1);
}

uint64_t Stat::UsageCount(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int64_t total = g_state.is_dict() ? g_state.get_int64(key, 0) : 0;
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

uint64_t Stat::EventCount(const char* category, const char* action) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_events.find(std::string(category) + "/" + action);
  return it == g_events.end() ? 0 : it->second;
}

void Stat::ResetForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.free();
  g_events.clear();
  g_refused_additions = 0;
  g_refused_nestings = 0;
  g_foreign_udp_bytes = 0;
  for (UsageCounter c : kGrown) usage_set(c, 0);
}
