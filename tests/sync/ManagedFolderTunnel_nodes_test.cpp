// Two devices of a managed folder on 127.0.0.1, each a test node process
// with its own access certificate under the folder's root: their tunnel runs
// over the managed folders' TLS, each reports the other with its
// certificate's user, and requests inside the tunnel carry that user. A
// device whose access list refuses the other forms no tunnel, and a device
// that opens a tunnel to one whose list refuses it hears that its
// certificate was refused (the error that becomes its folder's
// access-revoked error).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/crypto/test_certificates.h"
#include "tests/tools/node_process.h"

using nodetest::NodeProcess;
using namespace tls_test;

namespace {

std::string user_hex(const std::string& name) {
  std::vector<uint8_t> id = id_of(name);
  return testhex::hex(id.data(), id.size());
}

struct Node : nodetest::LoopbackNode {
  void Tick() { ASSERT_NE(process.Ask("tick 1", "ticked"), ""); }
};

class ManagedFolderNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    char d[] = "/tmp/qv_managed_nodes_XXXXXX";
    ASSERT_TRUE(mkdtemp(d));
    dir_ = d;
    auto root = make_root("managed folder");
    alice_ = write_key_file(dir_, *root, "alice", 1);
    bob_ = write_key_file(dir_, *root, "bob", 2);
  }
  void TearDown() override {
    unlink(alice_.c_str());
    unlink(bob_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, alice_, bob_;
};

}  // namespace

TEST_F(ManagedFolderNodes, TunnelOverTLSReportsAndCarriesTheUser) {
  Node a, b;
  ASSERT_TRUE(a.Start({"--managed", alice_, "--manual-clock"}));
  ASSERT_TRUE(b.Start({"--managed", bob_, "--manual-clock"}));
  a.process.Ask("host " + b.address(), "added");
  b.process.Ask("host " + a.address(), "added");
  a.Tick();
  b.Tick();
  // Each reports the other, through a tunnel, with the other's user.
  EXPECT_EQ(a.process.WaitFor("found ").rfind("found " + b.id, 0), 0u);
  EXPECT_EQ(a.process.WaitFor("user "), "user " + user_hex("bob"));
  EXPECT_EQ(b.process.WaitFor("found ").rfind("found " + a.id, 0), 0u);
  EXPECT_EQ(b.process.WaitFor("user "), "user " + user_hex("alice"));
  // A request inside the tunnel, both ways, knows the user at each end.
  a.process.TakeAll();
  b.process.TakeAll();
  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_EQ(a.process.WaitFor("user "), "user " + user_hex("bob"));
  EXPECT_NE(b.process.WaitFor("request hello"), "");
  EXPECT_EQ(b.process.WaitFor("user "), "user " + user_hex("alice"));
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}

TEST_F(ManagedFolderNodes, AUserTheListRefusesFormsNoTunnel) {
  Node a, b;
  ASSERT_TRUE(a.Start({"--managed", alice_, "--manual-clock"}));
  ASSERT_TRUE(b.Start({"--managed", bob_, "--manual-clock", "--refuse", "alice"}));
  a.process.Ask("host " + b.address(), "added");
  b.process.Ask("host " + a.address(), "added");
  for (int i = 0; i < 3; i++) {
    a.Tick();
    b.Tick();
  }
  EXPECT_EQ(a.process.WaitFor("found ", 1500), "");
  EXPECT_EQ(b.process.WaitFor("found ", 500), "");
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}

// The device that answers a tunnel refuses the opener's certificate: the
// opener's folder hears that its certificate was refused (kind 2, which a
// folder turns into its access-revoked error). Alice pings first, so Bob
// opens the tunnel.
TEST_F(ManagedFolderNodes, TheRefusedOpenerHearsItsCertificateWasRefused) {
  Node a, b;
  ASSERT_TRUE(a.Start({"--managed", alice_, "--manual-clock", "--refuse", "bob"}));
  ASSERT_TRUE(b.Start({"--managed", bob_, "--manual-clock"}));
  a.process.Ask("host " + b.address(), "added");
  b.process.Ask("host " + a.address(), "added");
  std::string error;
  for (int i = 0; i < 5 && error.empty(); i++) {
    a.Tick();
    b.Tick();
    error = b.process.WaitFor("conn error ", 1000);
  }
  EXPECT_EQ(error, "conn error " + a.id + " 2");
  EXPECT_EQ(b.process.WaitFor("found ", 200), "");
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}
