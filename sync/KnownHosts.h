// A folder's known hosts: names or addresses with ports that the user (or the
// configuration file, or the developer API) gave the folder. While the
// folder's switch is on, every host is looked up again once a minute and its
// address handed to discovery, which pings it. Shared between the sync thread
// and the resolver's callback: every operation takes the network lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

class BencEntity;
class KnownHosts;
class SyncSerializer;

// A host as a known host keeps it: one pair of "[" and "]" around it taken
// off (so IPv6 addresses keep their colons). False when what is left is
// empty or still holds a bracket: printed as "host:port" it would not read
// back as the same host.
bool TakeKnownHost(std::string_view text, qstring* host);

// A known-host text split into host and port: at the last ":", the host
// taken as TakeKnownHost takes it. False when there is no ":", the host is
// refused, or the port is not a decimal number from 1 to 65535.
bool SplitKnownHost(const char* text, qstring* host, uint16_t* port);

// The name resolver lives in a higher layer, which registers it at start-up.
class KnownHostsResolver {
 public:
  virtual ~KnownHostsResolver() = default;
  // Starts a lookup of host and port; the answer comes back, on the network
  // thread with the network lock held, as owner->OnResolved(index, address).
  virtual void Resolve(KnownHosts* owner, int32_t index, const char* host, int32_t port) = 0;
  // No answer for `owner` may arrive after this returns.
  virtual void CancelRequests(KnownHosts* owner) = 0;
};
// Null unregisters. Without a resolver only numeric hosts are found.
void SetKnownHostsResolver(KnownHostsResolver* resolver);

// Where resolved addresses go (the folder's discovery).
class KnownHostsSink {
 public:
  virtual ~KnownHostsSink() = default;
  // Called with the network lock held; the sink ignores addresses it has.
  virtual void AddEndpoint(const SockAddr& address) = 0;
};

class KnownHosts {
 public:
  // Seconds between two lookups of one host.
  static constexpr int64_t kResolveInterval = 60;

  struct Host {
    qstring host;  // as entered: a name or a numeric address
    int32_t port = 0;
    SockAddr address;  // the last answer
    bool resolved = false;
    int64_t started = 0;  // seconds; 0: never looked up
  };

  KnownHosts() = default;
  // Cancels the lookups still pending for this list.
  ~KnownHosts();
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  // The list as the folder's dictionary keeps it.
  struct Saved {
    bool enabled = false;
    std::vector<std::pair<qstring, int32_t>> hosts;  // host, port
  };
  // "use_known_hosts" and "known_hosts" (dictionaries {"host", "port"}, the
  // host as TakeKnownHost takes it; other elements and refused hosts are
  // skipped) of a folder's dictionary.
  static Saved ReadSaved(const BencEntity& folder);
  // The two keys, in that order.
  static void WriteSaved(SyncSerializer& out, const Saved& saved);
  Saved GetSaved() const;

  // From the folder's dictionary (ReadSaved).
  void Load(const BencEntity& folder);
  // The two keys of the folder's dictionary (WriteSaved).
  void Save(SyncSerializer& out) const;

  bool IsEnabled() const;
  void SetEnabled(bool on);

  // "host:port" per host, in list order.
  std::vector<qstring> GetHostStrings() const;
  // Appends without looking for a duplicate (callers ask Contains first).
  void AddHost(const char* host, int32_t port);
  // False for an index outside the list.
  bool RemoveHost(int32_t index);
  void Clear();
  // Same host text, byte for byte, and same port.
  bool Contains(const char* host, int32_t port) const { return IndexOf(host, port) >= 0; }
  int32_t IndexOf(const char* host, int32_t port) const;
  int32_t Count() const;
  // A copy of the host at the index (an empty host outside the list).
  Host GetHost(int32_t index) const;

  // The once-a-second upkeep: each host not looked up in the last minute is
  // looked up again; each host with an answer goes to the sink. Nothing
  // while the switch is off.
  void Tick(KnownHostsSink& sink);
  // The resolver's answer for the host at the index; the any address is a
  // failed lookup and keeps the previous answer.
  void OnResolved(int32_t index, const SockAddr& address);

 private:
  std::vector<Host> hosts_;
  bool enabled_ = false;
};
