// The reader of route message buffers: what it counts and which address it
// names, for whole, several, foreign and broken messages; and a wait without
// a time limit that the stop still ends.
#include "platform/AddressWatch.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends n raw bytes, then zero-pads the whole buffer to a multiple of 4, the alignment that
// route messages and attributes use. A 16-byte header stays 16; three more bytes grow it to 20.
void append(Bytes* out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out->insert(out->end(), b, b + n);
  out->resize((out->size() + 3) & ~size_t{3}, 0);
}

// Builds one route attribute: header, payload, then padding to 4. The length field defaults to
// header plus payload, so an IPv4 address gives 4 + 4 = 8. A nonzero length replaces it, so a test
// can claim more bytes than follow.
Bytes attribute(uint16_t type, const Bytes& payload, uint16_t length = 0) {
  rtattr a{static_cast<unsigned short>(length ? length : sizeof(rtattr) + payload.size()), type};
  Bytes out;
  append(&out, &a, sizeof a);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}

// nlmsg_len counts the header and body but not the trailing padding. All other header fields stay
// zero.
Bytes message(uint16_t type, const Bytes& body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  Bytes out;
  append(&out, &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}

// Prefix length 24 and interface index 2 are fixed. The first test expects that index back as
// last_index.
Bytes address_message(uint16_t type, uint8_t family, const Bytes& attributes) {
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_prefixlen = 24;
  m.ifa_index = 2;
  Bytes body;
  append(&body, &m, sizeof m);
  body.insert(body.end(), attributes.begin(), attributes.end());
  return message(type, body);
}

// Joins buffers so that several messages arrive as one read, as the burst case needs.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kIp = {10, 77, 0, 2};
const Bytes kOtherIp = {10, 77, 0, 9};

TEST(RouteMessages, CountsAndNamesTheAddress) {
  ifinfomsg link{};
  Bytes link_body;
  append(&link_body, &link, sizeof link);
  // Both attributes are present so the test shows which one is named: IFA_LOCAL with kIp must win
  // over IFA_ADDRESS with kOtherIp.
  const Bytes added =
      address_message(RTM_NEWADDR, AF_INET, attribute(IFA_ADDRESS, kOtherIp) + attribute(IFA_LOCAL, kIp));
  const Bytes removed = address_message(RTM_DELADDR, AF_INET, attribute(IFA_ADDRESS, kIp));
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t addresses, links, other;
    bool truncated;
    uint32_t last_ip;
    bool last_added;
  };
  // last_ip 0x0A4D0002 is kIp's bytes 10, 77, 0, 2 taken most significant first. A 3-byte body is
  // too short for an address header, so it counts as other. An attribute claiming 200 bytes still
  // counts the address but names none and sets truncated. Thirty bytes of a longer message count
  // nothing and set truncated. Five stray bytes after a whole message keep that message counted
  // and set truncated.
  const Case cases[] = {
      {"added: the local address wins", added, 1, 0, 0, false, 0x0A4D0002, true},
      {"removed", removed, 1, 0, 0, false, 0x0A4D0002, false},
      {"IPv6 is not counted", address_message(RTM_NEWADDR, AF_INET6, attribute(IFA_ADDRESS, Bytes(16))), 0, 0, 1, false,
       0, false},
      {"link", message(RTM_NEWLINK, link_body), 0, 1, 0, false, 0, false},
      {"a burst: the last one is named", added + message(RTM_NEWLINK, link_body) + removed, 2, 1, 0, false, 0x0A4D0002,
       false},
      {"too short for an address message", message(RTM_NEWADDR, Bytes(3)), 0, 0, 1, false, 0, false},
      {"an attribute longer than its message", address_message(RTM_NEWADDR, AF_INET, attribute(IFA_LOCAL, kIp, 200)), 1,
       0, 0, false, 0, true},
      {"a message cut off", Bytes(added.begin(), added.begin() + 30), 0, 0, 0, true, 0, false},
      {"bytes after the last message", added + Bytes(5), 1, 0, 0, true, 0x0A4D0002, true},
  };
  for (const Case& c : cases) {
    // A fresh notice per case keeps counts from one case out of the next.
    RouteNotice n;
    os_read_route_messages(c.bytes.data(), c.bytes.size(), &n);
    EXPECT_EQ(n.addresses, c.addresses) << c.name;
    EXPECT_EQ(n.links, c.links) << c.name;
    EXPECT_EQ(n.other, c.other) << c.name;
    EXPECT_EQ(n.truncated, c.truncated) << c.name;
    EXPECT_EQ(n.last_ip, c.last_ip) << c.name;
    EXPECT_EQ(n.last_added, c.last_added) << c.name;
    // last_index is checked only when an address was counted; every address message here carries
    // index 2.
    if (c.addresses) {
      EXPECT_EQ(n.last_index, 2u) << c.name;
    }
  }
}

// The watcher sleeps without a time limit (a wake from sleep comes as a
// clock jump): the stop must end that wait, and every later one.
TEST(AddressWatch, AStopEndsAWaitWithoutATimeLimit) {
  OsAddressWatch watch;
  ASSERT_EQ(watch.Open(), 0);
  EXPECT_TRUE(watch.HearsClockJumps());
  // The waiter runs on its own thread with no time limit. It skips notices and clock jumps, which
  // may come first, and returns the first other result.
  auto waiting = std::async(std::launch::async, [&] {
    OsAddressWatch::Result r;
    // A notice of this machine's own interfaces may come first.
    do {
      RouteNotice notice;
      r = watch.Wait(-1, &notice);
    } while (r == OsAddressWatch::kNotice || r == OsAddressWatch::kClockJumped);
    return r;
  });
  // Stop may run before or after the waiter has entered Wait; either way the waiter must end with
  // kStopped.
  watch.Stop();
  // The 30-second bound only keeps a hung wait from blocking the run.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_EQ(waiting.get(), OsAddressWatch::kStopped);
  RouteNotice notice;
  // A wait begun after the stop returns kStopped at once as well.
  EXPECT_EQ(watch.Wait(-1, &notice), OsAddressWatch::kStopped);
}

}  // namespace
