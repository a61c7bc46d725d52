// The address watcher's thread (see NetworkReachability.h).
#include "sync/NetworkReachability.h"

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/LocalInterface.h"
#include "net/NetworkKind.h"
#include "net/NetworkState.h"
#include "sync/WakeCheck.h"

namespace {

// The interfaces as far as a change of network goes: every IPv4 address with
// its interface and state. A notice that changes none of it (a lease renewed,
// a link's counters) is no change. A list that was read is never empty: it
// holds the loopback interface at least.
std::string describe_interfaces(const InterfaceList& list) {
  if (list.empty()) return "unreadable";
  std::string out;
  for (const InterfaceAddress& a : list) {
    if (!a.address.is_v4()) continue;
    out += string_fmt("%s %d %A;", a.name.c_str(), a.up ? 1 : 0, &a.address).c_str();
  }
  return out;
}

}  // namespace

bool NetworkReachability::Start() {
  if (running()) return true;
  if (int err = watch_.Open()) {
    log_error("Network reachability: the address watch could not be set up (%d)", err);
    return false;
  }
  if (!thread_.start(Body, this)) {
    watch_.Close();
    return false;
  }
  return true;
}

void NetworkReachability::Stop() {
  if (!thread_.is_started()) return;
  watch_.Stop();
  thread_.join();
  watch_.Close();
}

void* NetworkReachability::Body(void* self) {
  static_cast<NetworkReachability*>(self)->Run();
  return nullptr;
}

void NetworkReachability::Run() {
  Handle(true, false);
  WakeCheck wake;
  for (;;) {
    RouteNotice notice;
    // A wake from sleep comes as a jump of the wall clock, so the thread
    // sleeps until a notice, a jump or the stop. Without the jump notice, and
    // under a test's clock (whose sleeps the system never sees), it looks at
    // the clocks once a second.
    const int wait_ms = watch_.HearsClockJumps() && !clock_is_fake() ? -1 : kWakeCheckMs;
    OsAddressWatch::Result r = watch_.Wait(wait_ms, &notice);
    if (r == OsAddressWatch::kStopped) return;
    if (r == OsAddressWatch::kFailed) {
      log_error("Network reachability: the address watch failed; address changes are not followed");
      return;
    }
    if (wake.Woke()) {
      log_info(1, "Network reachability: woke from sleep");
      Handle(false, true);
      continue;
    }
    if (r != OsAddressWatch::kNotice) continue;
    // Let the burst settle: more notices within the quiet window join it.
    const uint64_t first = get_milliseconds();
    bool jumped = false;
    while (get_milliseconds() - first < static_cast<uint64_t>(kBurstMs)) {
      r = watch_.Wait(kQuietMs, &notice);
      if (r == OsAddressWatch::kStopped) return;
      if (r == OsAddressWatch::kClockJumped) {
        jumped = true;
        continue;
      }
      if (r != OsAddressWatch::kNotice) break;
    }
    log_debug(1, "Network reachability: %u address and %u link notices (last %s of %I on interface %u)",
              notice.addresses, notice.links, notice.last_added ? "addition" : "removal", notice.last_ip,
              notice.last_index);
    Handle(false, false);
    // A wake within the burst: the next wait may be long, so it is seen now.
    if (jumped && wake.Woke()) {
      log_info(1, "Network reachability: woke from sleep");
      Handle(false, true);
    }
  }
}

void NetworkReachability::Handle(bool first_run, bool wake) {
  // One reading of the interfaces serves the kind and the comparison.
  InterfaceList list;
  const NetworkKind kind = current_network_kind(&list);
  std::string now = describe_interfaces(list);
  const bool changed = now != interfaces_;
  interfaces_ = std::move(now);
  handled_++;
  NetworkState* state = NetworkState::GetInstance();
  if (first_run) {
    // With a network the first value stands; without one it is set again.
    if (kind == kNetworkNone) state->SetNetworkType(kNetworkNone);
    return;
  }
  if (!changed && !wake) return;
  state->SetNetworkType(kind == kNetworkNone ? kNetworkNone : kNetworkWired);
}
