// The path-MTU search of a zRT connection (both versions): a binary search
// between a floor the path is known to carry and a ceiling the family
// allows, driven by probes (first sends of a packet larger than the floor,
// sent with the don't-fragment flag). An acknowledged probe raises the
// floor, a lost one lowers the ceiling; the search ends when the two lie
// within 16 bytes and starts again every 30 minutes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kZrtMtuFloor = 576;
constexpr uint64_t kZrtMtuSearchMs = 30 * 60 * 1000;

struct ZrtPathMtu {
  uint32_t floor = 0, ceiling = 0;
  uint32_t current = 0;     // the datagram size in use; 0: the ceiling
  uint32_t probe_seq = 0;   // 0: no probe out
  uint32_t probe_size = 0;  // the probe's datagram length
  uint64_t next_reset_ms = 0;
  // Told each step of the search ("PROBE", "ACK", "DUPACK", "TIMEOUT",
  // "PROBE-TIMEOUT", "RESET", "DONE") when set.
  void (*note)(void* owner, const char* what, const ZrtPathMtu& mtu) = nullptr;
  void* owner = nullptr;

  // The largest datagram in use now.
  uint32_t size() const { return current ? current : ceiling; }
  bool is_probe(uint32_t seq) const { return probe_seq != 0 && seq == probe_seq; }

  // A new connection: the search starts at the ceiling the family allows.
  void start(uint32_t path_mtu, uint64_t now_ms);
  // A new search between the floor and the family's ceiling (the size in
  // use stays until a probe moves it).
  void reset(uint32_t path_mtu, uint64_t now_ms);
  bool reset_due(uint64_t now_ms) const { return next_reset_ms < now_ms; }
  // A packet leaves: a copy of a lost probe lowers the ceiling; a first
  // send that fits between floor and ceiling becomes the probe while none
  // is out. Whether the datagram is the probe (don't fragment).
  bool on_send(uint32_t seq, size_t length, bool first_send, uint64_t now_ms);
  // The probe arrived: the path carries its size.
  void probe_acked(uint64_t now_ms);
  // The probe is lost (`what` names how that was seen): the path does not
  // carry its size.
  void probe_lost(const char* what, uint64_t now_ms);
  // A time-out forgets the probe; when the probe alone was in flight it was
  // too large rather than lost to congestion. Whether it was charged to the
  // probe (the caller neither treats it as a loss nor backs off).
  bool on_timeout(bool probe_alone_in_flight, uint64_t now_ms);
  void forget_probe() { probe_seq = probe_size = 0; }

 private:
  void narrow(uint64_t now_ms);
  void tell(const char* what) const {
    if (note) note(owner, what, *this);
  }
};
