// The peer wire on a channel that the relay server opens: the relay server
// is played by the test on a loopback connection, and the device at the far
// end of the channel runs the encrypted handshake of a folder of its choice
// before its peer wire handshake. The connection is admitted only for a file
// of the folder that its own handshake authenticated.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "crypto/FolderEncryptionKey.h"
#include "crypto/SyncEncryptHandler.h"
#include "crypto/SyncSecret.h"
#include "net/kevhandler.h"
#include "net/network.h"
#include "sync/RelayConnection.h"
#include "sync/SyncDiscovery.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/handshake_pair.h"
#include "tests/sync/request_support.h"
#include "tests/sync/tunnel_wire_support.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"

using namespace wiretest;

namespace {

constexpr uint64_t kPiece = 16384;

std::string relay_record_of(uint8_t type, const PeerID& peer, uint32_t channel, const std::string& payload = "") {
  uint8_t header[relay_record::kHeaderSize];
  relay_record::WriteHeader(header, type, peer.data(), channel, payload.size());
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

// The device at the far end of one relay channel, as the relay server
// forwards it: its bytes go through its encryption handler (none: plain)
// and into data records.
class RelayRemote : public Remote {
 public:
  RelayRemote(int fd, const PeerID& far, uint32_t channel, const std::shared_ptr<FolderKey>& key)
      : fd_(fd), far_(far), channel_(channel) {
    if (key)
      handler_ =
          std::make_unique<SyncEncryptHandler>(std::make_shared<FolderEncryptionKey>(key, kConnectionReaders), false);
  }
  void Send(const std::string& bytes) override {
    if (!handler_) return Out(bytes);
    handler_->Encrypt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &socket_, false);
    Flush();
  }
  void Pump() override {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) raw_.append(buf, static_cast<size_t>(n));
    while (raw_.size() >= relay_record::kHeaderSize) {
      const size_t total = static_cast<uint8_t>(raw_[0]) << 8 | static_cast<uint8_t>(raw_[1]);
      if (total < relay_record::kHeaderSize || raw_.size() < total) break;
      const std::string rec = raw_.substr(0, total);
      raw_.erase(0, total);
      // Only this channel's records: the header past its length.
      if (rec.compare(2, relay_record::kHeaderSize - 2, relay_record_of(rec[3], far_, channel_), 2) != 0) continue;
      if (rec[3] == relay_record::kAccept) accepts++;
      if (rec[3] == relay_record::kClose) closed = true;
      if (rec[3] != relay_record::kData) continue;
      const std::string payload = rec.substr(relay_record::kHeaderSize);
      if (!handler_) {
        in += payload;
        continue;
      }
      size_t len = payload.size();
      const uint8_t* plain = handler_->Decrypt(reinterpret_cast<const uint8_t*>(payload.data()), &len, &socket_);
      if (plain && len) in.append(reinterpret_cast<const char*>(plain), len);
      Flush();
    }
  }
  void Control(uint8_t type) { SendAll(fd_, relay_record_of(type, far_, channel_)); }
  int accepts = 0;

 private:
  void Flush() {
    std::string out;
    out.swap(socket_.unread);
    Out(out);
  }
  void Out(const std::string& bytes) {
    std::string records;
    for (size_t at = 0; at < bytes.size(); at += relay_record::kMaxPayload)
      records += relay_record_of(relay_record::kData, far_, channel_, bytes.substr(at, relay_record::kMaxPayload));
    if (!records.empty()) SendAll(fd_, records);
  }

  int fd_;
  PeerID far_;
  uint32_t channel_;
  std::string raw_;
  std::unique_ptr<SyncEncryptHandler> handler_;
  handshake_test::FakeSocket socket_;
};

// A relay connection to a relay server that the test plays; the running
// folder of the fixture's key takes the look-ups of handshakes.
class RelayedWire : public TunnelWireTest {
 protected:
  void SetUp() override {
    TunnelWireTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    {
      NetworkLock lock;
      RelayConnection::Get(SockAddr::from_ip4(0x7F000001, ntohs(a.sin_port)));
    }
    ASSERT_TRUE(Run([&] {
      server_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      return server_ >= 0;
    }));
  }
  void TearDown() override {
    // The server goes first: the connection ends with every channel.
    if (server_ >= 0) close(server_);
    Run([] { return RelayConnection::LiveCount() == 0; });
    close(listener_);
    TunnelWireTest::TearDown();
  }

  // The far end opens a channel and, with a key, starts its encrypted
  // handshake; the connection made here is in `last_channel_`.
  std::unique_ptr<RelayRemote> OpenChannelFromFar(uint32_t channel, const std::shared_ptr<FolderKey>& key) {
    auto remote = std::make_unique<RelayRemote>(server_, RemoteId(), channel, key);
    remote->Control(relay_record::kConnect);
    EXPECT_TRUE(Run([&] { return remote->accepts > 0; }));
    NetworkLock lock;
    for (size_t i = 0; i < socket_table_size(); i++) {
      auto* c = dynamic_cast<PeerWireConnection*>(socket_table_at(i));
      auto* relayed = c ? dynamic_cast<RelayedSocket*>(c->carrier()) : nullptr;
      if (relayed && relayed->channel_id() == channel) {
        Track(c);
        last_channel_ = c;
      }
    }
    return remote;
  }

  int listener_ = -1;
  int server_ = -1;
};

}  // namespace

TEST_F(RelayedWire, APeerWireChannelIsAdmittedOnlyForTheFolderItsOwnHandshakeAuthenticated) {
  // Both folders accept encrypted handshakes here; only the fixture's is
  // among the running folders that answer look-ups.
  std::shared_ptr<FolderKey> other = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  auto nobody = std::make_shared<reqtest::User>();
  SyncDiscovery mine_keys(key_, nobody);
  SyncDiscovery other_keys(other, nobody);
  TorrentFile* mine = Seeding(Bytes(3 * kPiece, 5), kPiece);
  TorrentFile* theirs = Seeding(Bytes(3 * kPiece, 6), kPiece, other);
  Record(remote_id_.data()[19]);
  struct Case {
    const char* name;
    std::shared_ptr<FolderKey> handshake;  // null: no encryption
    TorrentFile* file;
    const char* outcome;  // "admitted", "refused" (no such torrent), "closed" (before any look-up)
  };
  const Case cases[] = {
      {"the handshake's folder, its file", key_, mine, "admitted"},
      {"the handshake's folder, a file of another folder", key_, theirs, "refused"},
      {"another folder's handshake, a file of the first", other, mine, "refused"},
      {"another folder's handshake, its own file (not running here)", other, theirs, "refused"},
      {"no encryption: the classic handshake in plain", nullptr, mine, "closed"},
  };
  uint32_t channel = 3000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    std::unique_ptr<RelayRemote> remote = OpenChannelFromFar(++channel, k.handshake);
    PeerWireConnection* c = last_channel_;
    ASSERT_NE(c, nullptr);
    remote->Send(Handshake(k.file->key(), remote_id_.data()));
    ASSERT_TRUE(Run([&] { return remote->closed || remote->in.size() >= PeerWireConnection::kHandshakeLength; }));
    const std::string outcome = k.outcome;
    if (outcome == "admitted") {
      ASSERT_GE(remote->in.size(), PeerWireConnection::kHandshakeLength) << log.Text();
      EXPECT_EQ(remote->in.substr(28, 20), std::string(reinterpret_cast<const char*>(k.file->key()), 20));
      NetworkLock lock;
      EXPECT_EQ(c->torrent(), k.file);
      c->disconnect("case ends", false);
      continue;
    }
    EXPECT_EQ(remote->in, "");
    EXPECT_EQ(log.Count(Reason("No such torrent")), outcome == "refused" ? 1 : 0) << log.Text();
  }
  EXPECT_EQ(theirs->peers().size(), 0u);
}
