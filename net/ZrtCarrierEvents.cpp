// The engines' reports applied to a carried socket (see ZrtCarrierEvents.h).
#include "net/ZrtCarrierEvents.h"

#include <sys/socket.h>

#include "net/TcpSocket.h"
#include "net/ZRTAddr.h"
#include "net/ZRTSocket.h"

// Connected reports 0 to the socket, while Eof and Destroying both report 1; any other state is
// ignored.
void zrt_carrier_state(TcpSocket* s, uint32_t state) {
  switch (state) {
    case kZrtStateConnected: s->on_carrier_event(0); break;
    case kZrtStateWritable:
      // The flags are set before the flush, so it runs with the socket already marked writable and
      // dirty.
      s->add_flags(kSockWritable | kSockDirty);
      s->flush_if_ready();
      break;
    case kZrtStateEof:
    case kZrtStateDestroying: s->on_carrier_event(1); break;
  }
}

void zrt_carrier_overhead(TcpSocket* s, uint32_t direction, uint64_t bytes) {
  RateRecord& rate = s->rate();
  // Any nonzero direction counts as sent, not only 1.
  if (direction)
    rate_count_sent(rate, static_cast<int64_t>(bytes), false, true, false);
  else
    rate_count_received(rate, static_cast<int64_t>(bytes), false, true, false);
}

SockAddr zrt_carrier_address(const ZRTAddr& addr) {
  // A sockaddr_storage is large enough for any address family that to_sockaddr might write.
  struct sockaddr_storage ss;
  addr.to_sockaddr(&ss);
  return SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}
