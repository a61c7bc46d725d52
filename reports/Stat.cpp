// Usage statistics counters and events (see Stat.h).
#include "reports/Stat.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "foundation/SyncSerializer.h"

namespace {

std::mutex g_mutex;
BencEntity g_state;  // guarded by g_mutex
std::map<std::string, uint64_t> g_events;
std::atomic<uint64_t> g_refused_additions{0};
std::atomic<uint64_t> g_refused_nestings{0};
std::atomic<uint64_t> g_foreign_udp_bytes{0};

}  // namespace

void Stat::LoadState(const BencEntity* dict) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dict && dict->is_dict())
    g_state.copy_from(*dict);
  else
    g_state.init_dict();
}

void Stat::Save(SyncSerializer& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_state.is_dict())
    out.WriteEntity(g_state);
  else
    out.WriteRaw("de");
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
void Stat::AddForeignUdpBytes(uint64_t bytes) { g_foreign_udp_bytes += bytes; }
uint64_t Stat::RefusedAdditions() { return g_refused_additions; }
uint64_t Stat::RefusedNestings() { return g_refused_nestings; }
uint64_t Stat::ForeignUdpBytes() { return g_foreign_udp_bytes; }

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
}
