// The carrier of a zRT or zRT2 connection's socket (see ZrtCarrier.h).
#include "net/ZrtCarrier.h"

#include <sys/socket.h>

#include "net/TcpSocket.h"
#include "net/ZRTAddr.h"
#include "net/ZRTSocket.h"

void zrt_carrier_state(TcpSocket* s, uint32_t state) {
  switch (state) {
    case kZrtStateConnected: s->on_carrier_event(0); break;
    case kZrtStateWritable:
      s->add_flags(kSockWritable | kSockDirty);
      s->flush_if_ready();
      break;
    case kZrtStateEof:
    case kZrtStateDestroying: s->on_carrier_event(1); break;
  }
}

void zrt_carrier_overhead(TcpSocket* s, uint32_t direction, uint64_t bytes) {
  RateRecord& rate = s->rate();
  if (direction)
    rate_count_sent(rate, static_cast<int64_t>(bytes), false, true, false);
  else
    rate_count_received(rate, static_cast<int64_t>(bytes), false, true, false);
}

SockAddr zrt_carrier_address(const ZRTAddr& addr) {
  struct sockaddr_storage ss;
  addr.to_sockaddr(&ss);
  return SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

void zrt_carrier_send(TcpSocket* s, void* zrt, int64_t (*write)(void* zrt, const struct iovec*, size_t)) {
  while (s->send_queued() > 0) {
    // The queued bytes go to the connection in place, buffer by buffer.
    struct iovec pieces[64];
    size_t count = 0;
    size_t n = s->peek_send_pieces(pieces, 64, &count);
    // The send allowance is used up: the next rate tick goes on.
    if (n == 0) return;
    int64_t taken = write(zrt, pieces, count);
    if (taken <= 0) {
      // The engine is full: it says when it has room again.
      s->clear_flags(kSockWritable);
      return;
    }
    s->consume_sent(static_cast<size_t>(taken));
  }
}
