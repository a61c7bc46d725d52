// The path-MTU search of a zRT connection (see ZRTPathMtu.h).
#include "net/ZRTPathMtu.h"

void ZrtPathMtu::start(uint32_t path_mtu, uint64_t now_ms) {
  reset(path_mtu, now_ms);
  current = ceiling;
}

void ZrtPathMtu::reset(uint32_t path_mtu, uint64_t now_ms) {
  ceiling = path_mtu;
  floor = kZrtMtuFloor;
  next_reset_ms = now_ms + kZrtMtuSearchMs;
  tell("RESET");
}

bool ZrtPathMtu::on_send(uint32_t seq, size_t length, bool first_send, uint64_t now_ms) {
  // A probe that must go again was lost: the path may not carry its size.
  // Its copy leaves without the don't-fragment flag, so its acknowledgement
  // would no longer say what the path carries.
  if (!first_send && is_probe(seq)) probe_lost("DUPACK", now_ms);
  // Sequence number 0 stands for "no probe".
  if (!first_send || probe_seq != 0 || seq == 0 || floor >= ceiling || length <= floor || length > ceiling)
    return false;
  probe_seq = seq;
  probe_size = static_cast<uint32_t>(length);
  tell("PROBE");
  return true;
}

void ZrtPathMtu::probe_acked(uint64_t now_ms) {
  floor = probe_size;
  tell("ACK");
  narrow(now_ms);
}

void ZrtPathMtu::probe_lost(const char* what, uint64_t now_ms) {
  ceiling = probe_size - 1;
  tell(what);
  narrow(now_ms);
}

bool ZrtPathMtu::on_timeout(bool probe_alone_in_flight, uint64_t now_ms) {
  if (probe_seq == 0) return false;
  tell("TIMEOUT");
  bool charged = probe_alone_in_flight;
  if (charged) probe_lost("PROBE-TIMEOUT", now_ms);
  forget_probe();
  return charged;
}

void ZrtPathMtu::narrow(uint64_t now_ms) {
  current = (floor + ceiling) / 2;
  forget_probe();
  if (ceiling <= floor + 16) {
    current = ceiling = floor;
    next_reset_ms = now_ms + kZrtMtuSearchMs;
    tell("DONE");
  }
}
