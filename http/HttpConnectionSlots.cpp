// The web port's connection slots (see HttpConnectionSlots.h).
#include "http/HttpConnectionSlots.h"

#include <map>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "http/HttpConnection.h"
#include "http/HttpLimits.h"
#include "net/network.h"

namespace {

// Every connection object; those that hold a socket are the open ones. At
// most a few hundred, so a walk on each accept costs nothing.
std::vector<HttpConnection*>& all() {
  static auto* list = new std::vector<HttpConnection*>;
  return *list;
}

bool same_client(const HttpConnection& c, const SockAddr& address) { return c.peer().compare(address) == 0; }

// The connection of `address` that has waited the longest without a request
// in hand; null when none may go.
HttpConnection* longest_idle_of(const SockAddr& address) {
  HttpConnection* found = nullptr;
  for (HttpConnection* c : all()) {
    if (!c->may_give_way() || !same_client(*c, address)) continue;
    if (!found || c->last_active_ms() < found->last_active_ms()) found = c;
  }
  return found;
}

// Where the port is full: the connection idle the longest of the address
// that holds the most open connections (of those with one that may go), so
// that a client with few, such as the owner's browser, never gives way to a
// flood from elsewhere; null when none may go.
HttpConnection* longest_idle_of_the_largest() {
  struct ByAddress {
    bool operator()(const SockAddr& a, const SockAddr& b) const { return a.compare(b) < 0; }
  };
  std::map<SockAddr, int, ByAddress> held;
  for (HttpConnection* c : all())
    if (c->holds_socket()) held[c->peer()]++;
  HttpConnection* found = nullptr;
  int found_held = 0;
  for (HttpConnection* c : all()) {
    if (!c->may_give_way()) continue;
    const int n = held[c->peer()];
    if (!found || n > found_held || (n == found_held && c->last_active_ms() < found->last_active_ms())) {
      found = c;
      found_held = n;
    }
  }
  return found;
}

// A flood of connections closes one idle connection per newcomer: the log
// says so at most once a second, with the count.
void log_closed(const SockAddr& remote) {
  static uint64_t last_ms = 0;
  static int closed = 0;
  closed++;
  uint64_t now = get_milliseconds();
  if (last_ms && now - last_ms < 1000) return;
  log_debug(0x20, "HTTP: IP %a: %d idle connection(s) closed to make room for new ones", remote, closed);
  last_ms = now;
  closed = 0;
}

bool close_one(HttpConnection* victim, const SockAddr& remote) {
  if (!victim) return false;
  log_closed(remote);
  victim->give_way();
  return true;
}

}  // namespace

namespace http_slots {

void enter(HttpConnection* connection) {
  qv_assert(network_lock_held());
  all().push_back(connection);
}

void leave(HttpConnection* connection) {
  qv_assert(network_lock_held());
  std::erase(all(), connection);
}

int open() {
  int n = 0;
  for (HttpConnection* c : all()) n += c->holds_socket();
  return n;
}

int open_from(const SockAddr& address) {
  int n = 0;
  for (HttpConnection* c : all()) n += c->holds_socket() && same_client(*c, address);
  return n;
}

bool make_room(const SockAddr& remote) {
  qv_assert(network_lock_held());
  if (open_from(remote) >= kHttpMaxPerAddress && !close_one(longest_idle_of(remote), remote)) return false;
  if (open() >= kHttpMaxConnections && !close_one(longest_idle_of_the_largest(), remote)) return false;
  return true;
}

}  // namespace http_slots
