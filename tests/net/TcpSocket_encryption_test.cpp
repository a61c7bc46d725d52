// The folder handshake on real connections: two TcpSockets over loopback,
// the connecting one with a folder key, the accepting one finding the folder
// by the share id its first message names. Streams both ways, a wrong key,
// a peer holding only the encrypted key, and plain data after the handshake.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/EncryptHandler.h"
#include "crypto/SyncEncryptHandler.h"
#include "foundation/codecs.h"
#include "net/NetworkConfig.h"
#include "net/TcpSocket.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/net/net_support.h"

using nettest::ConfigScope;
using nettest::Listener;
using nettest::run_until;

namespace {

// What a connection saw; it outlives the socket, which the loop may destroy.
struct Seen {
  std::string got;
  int32_t error = 0;
  bool destroyed = false;
};

class Peer : public TcpSocket {
 public:
  Peer(Seen* seen, bool accepting) : seen_(seen) { set_detection_mode(accepting ? DETECT_NEED_MORE : DETECT_UNKNOWN); }
  ~Peer() override { seen_->destroyed = true; }
  // Like every protocol, it closes once the socket reports an error.
  bool on_data() override {
    if (error()) {
      disconnect();
      return false;
    }
    uint64_t n = consumable();
    if (!n) return false;
    const uint8_t* p = read_bytes(static_cast<size_t>(n));
    seen_->got.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return true;
  }
  void on_error(int32_t code, bool from_system, const char* message) override {
    seen_->error = code;
    TcpSocket::on_error(code, from_system, message);
  }
  SyncEncryptHandler* srp() const { return dynamic_cast<SyncEncryptHandler*>(encryption_handler()); }

 private:
  Seen* seen_;
};

std::string random_stream(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes in chunks of random sizes (1 to 5000 bytes), under the network lock.
void write_chunked(TcpSocket* s, const std::string& bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  NetworkLock lock;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 5000);
    s->write(bytes.data() + at, n);
    at += n;
  }
}

// A folder served by the accepting side and a connection to it.
class EncryptedLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    test_keys::Clear();
    network_init();  // before the listener registers with the poller
    ASSERT_TRUE(listener_.open());
  }
  void TearDown() override { Close(); }

  // Ends both connections and forgets the served folder.
  void Close() {
    {
      NetworkLock lock;
      if (client_ && !client_seen_.destroyed) delete client_;
      if (server_ && !server_seen_.destroyed) delete server_;
    }
    client_ = server_ = nullptr;
    client_seen_ = Seen();
    server_seen_ = Seen();
    test_keys::Clear();
  }

  // Serves `server_text`, connects with `client_text`.
  void Connect(const qstring& client_text, const qstring& server_text, bool plain = false) {
    auto served = CreateUnmanagedFolderKey(server_text.c_str());
    auto own = CreateUnmanagedFolderKey(client_text.c_str());
    ASSERT_TRUE(served && own);
    test_keys::Add(served);
    client_ = new Peer(&client_seen_, false);
    NetworkLock lock;
    client_->set_encryption_handler(EncryptHandler::CreateForOutgoing(own, plain, kRoleConnecting));
    client_->connect(listener_.address());
  }

  bool Established() {
    return server_ && server_->encryption_handler() && server_->encryption_handler()->IsEstablished() &&
           client_->encryption_handler()->IsEstablished();
  }

  Seen client_seen_, server_seen_;
  Peer* client_ = nullptr;
  Peer* server_ = nullptr;
  Listener listener_{[this] { return server_ = new Peer(&server_seen_, true); }};
};

}  // namespace

TEST_F(EncryptedLoopback, StreamsBothWaysArriveIntact) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  ASSERT_NO_FATAL_FAILURE(Connect(d->GetText(), d->GetText()));
  const std::string up = random_stream(200000, 1), down = random_stream(200000, 2);
  // Written before the handshake is done: held back, then sent encrypted.
  write_chunked(client_, up, 3);
  ASSERT_TRUE(run_until([&] { return Established(); }));
  write_chunked(server_, down, 4);
  ASSERT_TRUE(
      run_until([&] { return server_seen_.got.size() >= up.size() && client_seen_.got.size() >= down.size(); }));
  EXPECT_TRUE(server_seen_.got == up);
  EXPECT_TRUE(client_seen_.got == down);
  NetworkLock lock;
  EXPECT_STREQ(server_->get_encryption_name(), "SRP");
  EXPECT_STREQ(client_->get_encryption_name(), "SRP");
  EXPECT_EQ(server_->encryption_handler()->GetKeyType(), kConnectionReaders);
  EXPECT_EQ(client_->encryption_handler()->GetKeyType(), kConnectionReaders);
  EXPECT_EQ(server_seen_.error, 0);
  EXPECT_EQ(client_seen_.error, 0);
}

// Either side holding only the encrypted ("F") key makes both use type 4.
TEST_F(EncryptedLoopback, AnEncryptedKeyOnEitherSideGivesTypeFour) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  const qstring F = d->GetEncryptedText();
  for (bool f_connects : {true, false}) {
    SCOPED_TRACE(f_connects ? "F connects" : "F accepts");
    Close();
    ASSERT_NO_FATAL_FAILURE(f_connects ? Connect(F, d->GetText()) : Connect(d->GetText(), F));
    write_chunked(client_, "over type four", 5);
    ASSERT_TRUE(run_until([&] { return server_seen_.got == "over type four"; }));
    NetworkLock lock;
    EXPECT_EQ(server_->encryption_handler()->GetKeyType(), kConnectionEncrypted);
    EXPECT_EQ(client_->encryption_handler()->GetKeyType(), kConnectionEncrypted);
  }
}

// A key of the same folder with another secret: the accepting side ends the
// connection with error 54 "SyncEncryptHandler", and nothing passes.
TEST_F(EncryptedLoopback, AWrongKeyEndsWithErrorFiftyFour) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  auto ro = SyncSecret::Parse(d->GetReadOnlyText().c_str());
  Vector<uint8_t> bytes = ro->GetReadAccessKey();
  bytes[35] ^= 1;  // same share id, another content part
  const qstring wrong((std::string("E") + std::string(base32_encode(bytes))).c_str());
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Connect(wrong, d->GetText()));
  write_chunked(client_, "must not arrive", 6);
  ASSERT_TRUE(run_until([&] { return server_seen_.error != 0; }));
  EXPECT_EQ(server_seen_.error, kErrConnReset);
  EXPECT_GE(log.Count("SyncEncryptHandler (54)"), 1);
  // The connecting side sees the connection go; nothing was delivered.
  ASSERT_TRUE(
      run_until([&] { return client_seen_.destroyed || client_->state() == kTcpRemoteClosed || client_seen_.error; }));
  EXPECT_EQ(server_seen_.got, "");
  NetworkLock lock;
  if (!client_seen_.destroyed) {
    EXPECT_FALSE(client_->encryption_handler()->IsEstablished());
  }
}

// A connecting side that asks for plain data gets it only where the
// accepting device allows it ("lan_encrypt_data" off, a LAN peer); the
// classic peer header then arrives readable and both directions stay plain.
TEST_F(EncryptedLoopback, ClassicHeaderPlainMode) {
  const std::string header = std::string(1, '\x13') + "Corvenloft protocol";
  const std::string hello = header + random_stream(48, 7);
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  for (bool lan_encrypt : {false, true}) {
    SCOPED_TRACE(lan_encrypt ? "encryption required here" : "plain allowed");
    Close();
    ConfigScope config([&](NetworkConfig& c) { c.lan_encrypt_data = lan_encrypt; });
    ASSERT_NO_FATAL_FAILURE(Connect(d->GetText(), d->GetText(), /*plain*/ true));
    write_chunked(client_, hello, 8);
    ASSERT_TRUE(run_until([&] { return server_seen_.got.size() >= hello.size(); }));
    EXPECT_EQ(server_seen_.got == hello, !lan_encrypt);
    {
      NetworkLock lock;
      EXPECT_EQ(server_->srp()->data_mode(),
                lan_encrypt ? SyncEncryptHandler::kDataEncrypted : SyncEncryptHandler::kDataPlain);
      if (lan_encrypt) continue;
      server_->write("plain answer", 12);
    }
    ASSERT_TRUE(run_until([&] { return client_seen_.got == "plain answer"; }));
  }
}
