// Choosing encrypt handlers: the detector's answer for the first bytes of an
// accepted connection, and the handler an outgoing peer connection gets for
// each kind of folder key.
#include "crypto/EncryptHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/PeerTLSEncryptHandler.h"
#include "crypto/SyncEncryptHandler.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/crypto/handshake_pair.h"
#include "tests/crypto/test_certificates.h"

namespace {

const std::string kMagic("QSYNC\0", 6);
const std::string kClassic = std::string("\x13") + "Corvenloft protocol";

// A peer TLS hello: 4-byte length, {"share": id}.
std::string tls_hello(const std::string& id) {
  return handshake_test::frame("d5:share" + std::to_string(id.size()) + ":" + id + "e");
}

// A tracker request after the magic, padded to at least `at_least` bytes.
std::string tracker_packet(size_t at_least) {
  std::string pad;
  for (;;) {
    BencodedDict t;
    t.set_string("m", "get_peers");
    if (!pad.empty()) t.set_string("pad", pad.data(), int64_t(pad.size()));
    CharBuffer b;
    t.serialize_to(b);
    std::string packet = kMagic + std::string(b.begin(), size_t(b.size()));
    if (packet.size() >= at_least) return packet;
    pad += 'p';
  }
}

}  // namespace

TEST(EncryptHandler, DetectorTable) {
  const std::string hello = tls_hello(std::string(32, '\x42'));
  ASSERT_EQ(hello.size(), kPeerHelloLength);
  const std::string ping = kMagic + "d1:m4:pinge";
  const std::string http = "GET /gui/ HTTP/1.1\r\nHost: 127.0.0.1:8888\r\nAccept: */*\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int outcome;
    const char* handler;  // name of the handler made, or null
  } cases[] = {
      {"nothing yet", "", DETECT_NEED_MORE, nullptr},
      {"classic header and a byte", kClassic + "x", DETECT_CLASSIC, nullptr},
      {"classic header alone", kClassic, DETECT_NEED_MORE, nullptr},
      {"the magic, 6 bytes", kMagic, DETECT_HANDLER, "SRP"},
      {"five bytes of the magic", "QSYNC", DETECT_NEED_MORE, nullptr},
      {"magic and a hello that is no tracker message", ping, DETECT_HANDLER, "SRP"},
      {"tracker message under 48 bytes", tracker_packet(30), DETECT_NEED_MORE, nullptr},
      {"tracker message of 48 bytes", tracker_packet(48), DETECT_UNKNOWN, nullptr},
      {"TLS hello less one byte", hello.substr(0, 47), DETECT_NEED_MORE, nullptr},
      {"TLS hello", hello, DETECT_HANDLER, "TLS"},
      {"20 bytes of junk", std::string(20, 'j'), DETECT_NEED_MORE, nullptr},
      // The hello test still lacks bytes below 48, so short junk waits.
      {"25 bytes of junk", std::string(25, 'j'), DETECT_NEED_MORE, nullptr},
      {"48 bytes of junk", std::string(48, 'j'), DETECT_UNKNOWN, nullptr},
      {"an HTTP request", http, DETECT_UNKNOWN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int outcome = -1;
    auto h = EncryptHandler::DetectIncoming(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &outcome);
    EXPECT_EQ(outcome, c.outcome);
    ASSERT_EQ(h != nullptr, c.handler != nullptr);
    if (!h) continue;
    EXPECT_STREQ(h->GetName(), c.handler);
    EXPECT_EQ(h->role(), kRoleAccepting);
    // An accepted connection has no folder until its first message names one.
    EXPECT_EQ(h->key()->GetFolderKey(), nullptr);
    EXPECT_EQ(h->GetKeyType(), 0u);
  }
  EXPECT_EQ(IsClassicHeader(reinterpret_cast<const uint8_t*>(kClassic.data()), 20), 2);
  const std::string other = "\x13" + std::string(20, 'C');
  EXPECT_EQ(IsClassicHeader(reinterpret_cast<const uint8_t*>(other.data()), 21), 0);
}

// A peer TLS hello naming no managed folder (an unknown share, or a folder
// key of the unmanaged kind) ends with status 4, which the socket turns into
// a remote close.
TEST(EncryptHandler, PeerHelloNamingNoManagedFolderIsRefused) {
  test_keys::Clear();
  auto v1 = CreateUnmanagedFolderKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  ASSERT_TRUE(v1);
  ASSERT_EQ(v1->GetShareId().size(), 32);
  test_keys::Add(v1);
  Vector<uint8_t> id = v1->GetShareId();
  for (const std::string& share :
       {std::string(32, '\x42'), std::string(reinterpret_cast<const char*>(id.begin()), 32)}) {
    std::string hello = tls_hello(share);
    int outcome = -1;
    auto h = EncryptHandler::DetectIncoming(reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), &outcome);
    ASSERT_TRUE(h);
    handshake_test::FakeSocket socket;
    size_t n = hello.size();
    EXPECT_EQ(h->Decrypt(reinterpret_cast<const uint8_t*>(hello.data()), &n, &socket), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(h->GetStatus(), kEncryptBadHello);
    EXPECT_TRUE(socket.writes.empty());
  }
  test_keys::Clear();
}

namespace {

// A folder key of any kind, for the choice of handler.
class KindKey : public FolderKey {
 public:
  KindKey(int kind, bool invitation) : kind_(kind), invitation_(invitation) {}
  bool IsValid() const override { return true; }
  int GetKind() const override { return kind_; }
  Vector<uint8_t> GetShareId() const override { return Vector<uint8_t>(); }
  bool CanWrite() const override { return false; }
  bool CanEncrypt() const override { return false; }
  bool IsV3() const override { return false; }
  std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
  bool Save(BencEntity&) const override { return false; }
  bool IsInvitation() const override { return invitation_; }
  Vector<uint8_t> GetReadOnlyId() const override { return Vector<uint8_t>(); }

 private:
  int kind_;
  bool invitation_;
};

}  // namespace

// The handler an outgoing connection gets, whether making it reports an
// assertion (a managed key that cannot pass the handshake for want of an
// access certificate), and the device it names.
TEST(EncryptHandler, OutgoingHandlerFollowsTheKey) {
  auto root = tls_test::make_root("folder");
  struct Case {
    const char* what;
    std::shared_ptr<FolderKey> key;
    bool plain;
    const char* handler;
    int data_mode;
    bool asserts;
  } cases[] = {
      {"folder key text", CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str()), false, "SRP",
       SyncEncryptHandler::kDataEncrypted, false},
      {"plain data asked", CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str()), true, "SRP",
       SyncEncryptHandler::kDataPlain, false},
      {"invitation text", CreateUnmanagedFolderKey(SyncSecret::GenerateInvitation().c_str()), false, "SRP",
       SyncEncryptHandler::kDataEncrypted, false},
      {"invitation of the managed kind", std::make_shared<KindKey>(FolderKey::kManaged, true), false, "SRP",
       SyncEncryptHandler::kDataEncrypted, false},
      {"managed key with its access certificate", tls_test::managed_key(root, "alice"), false, "TLS", -1, false},
      {"managed key without an access certificate", std::make_shared<ManagedFolderKey>(root, nullptr), false, "TLS", -1,
       true},
      {"managed kind that holds no certificates", std::make_shared<KindKey>(FolderKey::kManaged, false), false, "TLS",
       -1, true},
      {"unknown kind", std::make_shared<KindKey>(5, false), false, nullptr, -1, true},
  };
  uint8_t peer[kRemotePeerIdLength];
  for (size_t i = 0; i < sizeof peer; i++) peer[i] = static_cast<uint8_t>(0xA0 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.key);
    const uint64_t asserts = assert_failed_count();
    auto h = EncryptHandler::CreateForOutgoing(c.key, c.plain, kRoleConnecting, peer);
    EXPECT_EQ(assert_failed_count() != asserts, c.asserts);
    ASSERT_EQ(h != nullptr, c.handler != nullptr);
    if (!h) continue;
    EXPECT_STREQ(h->GetName(), c.handler);
    EXPECT_EQ(h->role(), kRoleConnecting);
    EXPECT_EQ(h->key()->GetFolderKey(), c.key);
    EXPECT_EQ(memcmp(h->remote_peer(), peer, sizeof peer), 0);
    if (auto* srp = dynamic_cast<SyncEncryptHandler*>(h.get())) {
      EXPECT_EQ(srp->data_mode(), c.data_mode);
    }
  }
}
