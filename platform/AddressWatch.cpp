// The netlink route socket and its message reader (see AddressWatch.h).
#include "platform/AddressWatch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The IPv4 address an address message carries: the local one, else the
// address attribute. Attributes whose length does not fit end the walk.
uint32_t address_of(const uint8_t* attrs, size_t length) {
  uint32_t local = 0, address = 0;
  size_t at = 0;
  while (length - at >= sizeof(rtattr)) {
    rtattr a;
    memcpy(&a, attrs + at, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > length - at) break;
    const size_t payload = a.rta_len - sizeof(rtattr);
    uint32_t ip = 0;
    if (payload == 4) {
      memcpy(&ip, attrs + at + sizeof(rtattr), 4);
      if (a.rta_type == IFA_LOCAL) local = ntohl(ip);
      if (a.rta_type == IFA_ADDRESS) address = ntohl(ip);
    }
    const size_t step = RTA_ALIGN(a.rta_len);
    if (step >= length - at) break;
    at += step;
  }
  return local ? local : address;
}

}  // namespace

void os_read_route_messages(const uint8_t* bytes, size_t length, RouteNotice* notice) {
  size_t at = 0;
  while (length - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    memcpy(&h, bytes + at, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > length - at) {
      notice->truncated = true;
      return;
    }
    const uint8_t* body = bytes + at + sizeof(nlmsghdr);
    const size_t body_length = h.nlmsg_len - sizeof(nlmsghdr);
    switch (h.nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        ifaddrmsg m;
        if (body_length < sizeof m) {
          notice->other++;
          break;
        }
        memcpy(&m, body, sizeof m);
        if (m.ifa_family != AF_INET) {
          notice->other++;
          break;
        }
        notice->addresses++;
        notice->last_index = m.ifa_index;
        notice->last_added = h.nlmsg_type == RTM_NEWADDR;
        const size_t head = NLMSG_ALIGN(sizeof m);
        notice->last_ip = body_length > head ? address_of(body + head, body_length - head) : 0;
        break;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (body_length >= sizeof(ifinfomsg))
          notice->links++;
        else
          notice->other++;
        break;
      case NLMSG_ERROR:
      case NLMSG_OVERRUN: notice->overruns++; break;
      default: notice->other++; break;
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= length - at) return;
    at += step;
  }
  if (at < length) notice->truncated = true;
}

OsAddressWatch::~OsAddressWatch() { Close(); }

int OsAddressWatch::Open() {
  Close();
  route_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (route_fd_ < 0) {
    int err = errno;
    Close();
    return err;
  }
  sockaddr_nl at;
  memset(&at, 0, sizeof at);
  at.nl_family = AF_NETLINK;
  at.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(route_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    int err = errno;
    Close();
    return err;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    int err = errno;
    Close();
    return err;
  }
  // Optional: without it the caller waits in slices.
  jump_fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (jump_fd_ >= 0) ArmJumpTimer();
  return 0;
}

void OsAddressWatch::ArmJumpTimer() {
  // A wall-clock timer far in the future that is cancelled whenever the
  // clock is set; the system treats a resume from sleep as such a setting.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec at = {};
  at.it_value.tv_sec = now.tv_sec + 100LL * 365 * 24 * 3600;
  if (timerfd_settime(jump_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) != 0) {
    ::close(jump_fd_);
    jump_fd_ = -1;
  }
}

void OsAddressWatch::Close() {
  if (route_fd_ >= 0) ::close(route_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (jump_fd_ >= 0) ::close(jump_fd_);
  route_fd_ = stop_fd_ = jump_fd_ = -1;
}

void OsAddressWatch::Stop() {
  if (stop_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(stop_fd_, &one, sizeof one);
  (void)n;  // a full counter is still readable
}

OsAddressWatch::Result OsAddressWatch::Wait(int timeout_ms, RouteNotice* notice) {
  if (route_fd_ < 0 || stop_fd_ < 0) return kFailed;
  pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {route_fd_, POLLIN, 0}, {jump_fd_, POLLIN, 0}};
  int n = poll(fds, jump_fd_ >= 0 ? 3 : 2, timeout_ms);
  if (n < 0) return errno == EINTR ? kTimeout : kFailed;
  if (fds[0].revents) return kStopped;
  if (jump_fd_ >= 0 && fds[2].revents) {
    // The read fails with ECANCELED after a jump; the timer must be armed
    // again to hear the next one.
    uint64_t expirations;
    ssize_t got = read(jump_fd_, &expirations, sizeof expirations);
    (void)got;
    ArmJumpTimer();
    if (!fds[1].revents) return kClockJumped;
  }
  if (n == 0 || !fds[1].revents) return kTimeout;
  // Messages arrive in bursts: read everything waiting.
  alignas(nlmsghdr) uint8_t buffer[16384];
  for (;;) {
    sockaddr_nl from;
    socklen_t from_length = sizeof from;
    ssize_t got =
        recvfrom(route_fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The system's queue overflowed: messages were lost, so something
      // changed.
      if (errno == ENOBUFS) {
        notice->overruns++;
        continue;
      }
      break;
    }
    // Only the kernel speaks on this socket.
    if (from_length < sizeof from || from.nl_pid != 0) continue;
    os_read_route_messages(buffer, static_cast<size_t>(got), notice);
  }
  return kNotice;
}
