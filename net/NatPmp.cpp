// The NAT-PMP mapper (see NatPmp.h).
#include "net/NatPmp.h"

#include <sys/socket.h>

#include <cerrno>

#include "foundation/qvlog.h"
#include "net/LocalInterface.h"
#include "net/Socket.h"
#include "platform/SocketOps.h"

namespace {

// Size of the receive buffer of ReadReplies.
constexpr size_t kMaxReply = 2047;
constexpr uint8_t kOpUdp = 1;
constexpr uint8_t kOpTcp = 2;

NatPmpMapper::Addresses system_addresses(uint32_t local_override) {
  NatPmpMapper::Addresses a;
  a.local = local_override ? local_override : get_local_ip4();
  a.gateway = gateway_guess(a.local, get_netmask(a.local));
  return a;
}

// Writes the low 16 bits in network byte order; SendMappings writes the 32-bit lifetime as two
// such halves.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// The socket the requests leave from and the replies come to.
class NatPmpMapper::ReplySocket : public Socket {
 public:
  explicit ReplySocket(NatPmpMapper* owner) : owner_(owner) {}
  void on_event(uint32_t) override { owner_->ReadReplies(); }
  uint32_t get_event_mask() override { return kEvRead; }

 private:
  NatPmpMapper* owner_;
};

NatPmpMapper* NatPmpMapper::Instance() {
  static NatPmpMapper* instance = new NatPmpMapper;
  return instance;
}

NatPmpMapper::NatPmpMapper() : address_source_(system_addresses), sender_(os_sendto) {}

NatPmpMapper::~NatPmpMapper() { Close(); }

void NatPmpMapper::SetMapping(uint32_t local_override, uint16_t port) {
  local_override_ = local_override;
  port_ = port;
  countdown_ = -1;
  report_failure_ = true;
}

// After a send, countdown_ is 2520 and drops by one each tick. The window above 2510 is the ten
// ticks during which replies are awaited.
bool NatPmpMapper::busy() const { return countdown_ < 0 || (socket_ && countdown_ > kRefreshSeconds - kListenSeconds); }

// An open socket is kept as it is, whatever `local` is now. A new one is bound to the local
// address at the NAT-PMP port, with address reuse set before bind.
bool NatPmpMapper::Open(uint32_t local) {
  if (socket_) return true;
  int fd = -1;
  if (os_socket(kOsFamilyV4, false, &fd) != 0) return false;
  sockaddr_storage at;
  uint32_t length = SockAddr::from_ip4(local, kNatPmpPort).to_sockaddr(&at);
  if (os_set_reuse_addr(fd) != 0 || os_bind(fd, reinterpret_cast<sockaddr*>(&at), length) != 0) {
    os_close_socket(fd, false);
    return false;
  }
  network_count_descriptor(1);
  socket_ = new ReplySocket(this);
  socket_->set_descriptor(fd);
  socket_->set_interest(true, false);
  return true;
}

void NatPmpMapper::Close() {
  delete socket_;
  socket_ = nullptr;
}

bool NatPmpMapper::Send(const uint8_t* bytes, size_t length) {
  if (!socket_) return false;
  sockaddr_storage to;
  uint32_t to_length = SockAddr::from_ip4(addresses_.gateway, kNatPmpPort).to_sockaddr(&to);
  return sender_(socket_->fd(), bytes, length, reinterpret_cast<sockaddr*>(&to), to_length) > 0;
}

// Request layout: version 0, opcode, two zero bytes, internal port, suggested external port (the
// same port), then the lifetime. A lifetime of 0 asks for removal.
void NatPmpMapper::SendMappings(uint16_t port, uint32_t lifetime) {
  uint8_t request[12] = {0, kOpTcp};
  put16(request + 4, port);
  put16(request + 6, port);
  put16(request + 8, lifetime >> 16);
  put16(request + 10, lifetime);
  if (!Send(request, sizeof request)) return;
  request[1] = kOpUdp;
  Send(request, sizeof request);
}

void NatPmpMapper::Publish(bool external_ip_seen) {
  if (report_) report_(results_, external_ip_seen);
}

void NatPmpMapper::Tick() {
  if (countdown_ < 0) {
    // Start over: take down what was mapped before. Removing the new port
    // instead would leave the old one forwarded for up to an hour.
    addresses_ = address_source_(local_override_);
    Close();
    if (Open(addresses_.local) && addresses_.gateway != addresses_.local) {
      // Example: 6881 was mapped and the new port is 7000, so the removal goes out for 6881. Port
      // 0 sends port 0, which asks to remove every mapping of this host.
      uint16_t remove = port_ == 0 ? 0 : mapped_port_ ? mapped_port_ : port_;
      SendMappings(remove, 0);
      mapped_port_ = 0;
      results_.tcp_port = results_.udp_port = 0;
      Publish(false);
    }
    // Zero makes the next tick map the new port at once, because `before` is then 0.
    countdown_ = 0;
    return;
  }
  // After the removal pass, port 0 only keeps the socket closed. The removal is not sent again
  // until SetMapping sets countdown_ to -1.
  if (port_ == 0) {
    report_failure_ = false;
    Close();
    return;
  }
  // Post-decrement: the tick that finds countdown_ at 0 maps and resets it to 2520.
  int32_t before = countdown_--;
  if (before <= 0) {
    countdown_ = kRefreshSeconds;
    addresses_ = address_source_(local_override_);
    if (Open(addresses_.local) && addresses_.gateway != addresses_.local) {
      SendMappings(port_, kLifetimeSeconds);
      mapped_port_ = port_;
      // A two-byte request with opcode 0 asks the gateway for the external address.
      const uint8_t ask_address[2] = {0, 0};
      Send(ask_address, sizeof ask_address);
    }
  } else if (before <= kRefreshSeconds - kListenSeconds) {
    if (results_.tcp_port == 0 && report_failure_)
      log_info(kLogPortMapping, "NAT-PMP: Unable to map port with NAT-PMP.");
    report_failure_ = false;
    Close();
  }
}

// Oversized datagrams and connection resets are skipped. Any other error, such as EAGAIN once
// drained, ends the loop. Datagrams the reader rejects are dropped, and the report runs only when
// a port changed or the external address came.
void NatPmpMapper::ReadReplies() {
  uint8_t bytes[kMaxReply];
  while (socket_) {
    sockaddr_storage from;
    int64_t n = os_recvfrom(socket_->fd(), bytes, sizeof bytes, &from);
    if (n < 0) {
      if (-n == EMSGSIZE || -n == kErrConnReset) continue;
      break;
    }
    bool external_ip_seen = false;
    NatPmpResults before = results_;
    if (!natpmp_read_reply(bytes, static_cast<size_t>(n), SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from)),
                           addresses_.gateway, addresses_.local, &results_, &external_ip_seen))
      continue;
    if (external_ip_seen || before.tcp_port != results_.tcp_port || before.udp_port != results_.udp_port)
      Publish(external_ip_seen);
  }
}
