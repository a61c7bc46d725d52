// zRT2 under the socket objects on the loopback UDP port: a connection that
// carries bytes both ways between two sockets of this process over IPv4,
// and over IPv6 through the IPv6 manager, whose datagrams the loop drains
// as well (skipped where ::1 cannot be bound).
#include "net/ZRT2Transport.h"

#include <gtest/gtest.h>

#include "foundation/Profiler.h"
#include "net/UDPSocketManager.h"
#include "net/VirtualSocket.h"
#include "net_support.h"
#include "runtime/SettingsRecords.h"

using nettest::Collect;
using nettest::Echo;
using nettest::run_until;

namespace {

void accept_echo(std::unique_ptr<VirtualSocket> carrier, const SockAddr&) {
  auto* e = new Echo;
  carrier->set_socket(e);
  e->attach_carrier(std::move(carrier), transport_socket_flag(kTransportZrt2));
}

// zRT2 registered for one test, with both managers bound on loopback (the
// IPv6 one when ::1 can be bound).
class Zrt2Scope {
 public:
  Zrt2Scope() : saved_(transport_calls(kTransportZrt2)), saved_v6_(g_settings.net_disable_incoming_ipv6) {
    network_init();
    g_settings.net_disable_incoming_ipv6 = false;
    udp_make_managers();
    NetworkLock lock;
    udp_manager_v4()->bind(SockAddr::from_ip4(0x7F000001, 0));
    SockAddr v6 = SockAddr::parse("::1");
    v6_ok_ = udp_manager_v6() && udp_manager_v6()->bind(v6) == 0;
    TransportCalls calls = zrt2_transport_calls();
    calls.accept_carried = accept_echo;
    transport_register(kTransportZrt2, calls);
  }
  ~Zrt2Scope() {
    transport_register(kTransportZrt2, saved_);
    g_settings.net_disable_incoming_ipv6 = saved_v6_;
  }
  bool v6_ok() const { return v6_ok_; }

 private:
  TransportCalls saved_;
  bool saved_v6_;
  bool v6_ok_ = false;
};

}  // namespace

TEST(ZRT2Transport, AConnectionCarriesBytesBothWaysOverEitherFamily) {
  Zrt2Scope zrt2;
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    if (v6 && !zrt2.v6_ok()) {
      GTEST_SKIP() << "::1 cannot be bound here: the IPv6 manager is not tried";
    }
    UDPSocketManager* m = v6 ? udp_manager_v6() : udp_manager_v4();
    uint64_t received_before = m->received();
    auto* c = new Collect;
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + (i >> 10));
    {
      NetworkLock lock;
      c->add_flags(kSockZrt2);
      c->connect(m->bound_address());
      c->write(data.data(), data.size());
    }
    ASSERT_TRUE(run_until([&] { return c->got.size() >= data.size(); }, 30000)) << c->got.size();
    EXPECT_TRUE(c->connected);
    EXPECT_TRUE(c->got == data);
    EXPECT_STREQ(c->carrier()->GetTransportName(), "zRT2");
    // The manager of the family carried the datagrams, and the loop drains
    // its queue (the last acknowledgements may still be on their way in).
    EXPECT_GT(m->received(), received_before + 100);
    EXPECT_TRUE(run_until([&] { return m->queued() == 0; }, 5000)) << m->queued();
    {
      NetworkLock lock;
      c->disconnect();
    }
    run_until([] { return !zrt2_transport_busy(); }, 10000);
  }
}

TEST(ZRT2Transport, EverySecondEachConnectionsCountersBecomeAProfilerSample) {
  Zrt2Scope zrt2;
  Profiler::SetEnabled(true);
  Profiler::OpenQueue();
  auto* c = new Collect;
  {
    NetworkLock lock;
    c->add_flags(kSockZrt2);
    c->connect(udp_manager_v4()->bound_address());
    c->write("counted", 7);
  }
  std::string text;
  ASSERT_TRUE(run_until(
      [&] {
        for (const ProfilerMessagePtr& m : Profiler::TakeQueue())
          if (m->category == kProfileZrtStats && m->text) text.assign(m->text, m->text_length);
        return !text.empty() && c->got.size() == 7;
      },
      10000));
  Profiler::CloseQueue();
  Profiler::SetEnabled(false);
  EXPECT_NE(text.find("127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(" rexmit:0 fastrexmit:0 nxmit:"), std::string::npos) << text;
  EXPECT_NE(text.find(" packet_send:0"), std::string::npos) << text;
  {
    NetworkLock lock;
    c->disconnect();
  }
  run_until([] { return !zrt2_transport_busy(); }, 10000);
}
