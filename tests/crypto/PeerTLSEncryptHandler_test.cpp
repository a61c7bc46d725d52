// Peer connections of managed folders over TLS: two handlers over a loopback
// socket pair with managed keys from test certificates, the refusals of
// each side, and a system whose OpenSSL policy refuses the suite.
#include "crypto/PeerTLSEncryptHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/TLSEncryptHandler.h"
#include "foundation/bencoding.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/crypto/tls_support.h"

using namespace tls_test;

namespace {

// The two sides of one folder: each its own key (user) under the same root.
struct Folder {
  std::shared_ptr<X509SyncCertificate> root = make_root("folder");
  std::shared_ptr<StandInAccessList> client_acl = std::make_shared<StandInAccessList>();
  std::shared_ptr<StandInAccessList> server_acl = std::make_shared<StandInAccessList>();
  std::shared_ptr<ManagedFolderKey> client_key = managed_key(root, "alice", client_acl, 1);
  std::shared_ptr<ManagedFolderKey> server_key = managed_key(root, "bob", server_acl, 2);
};

// The device the client connects to.
const uint8_t kServerDevice[kRemotePeerIdLength] = {0xDE, 0xAD, 0xBE, 0xEF, 1,  2,  3,  4,  5,  6,
                                                    7,    8,    9,    10,   11, 12, 13, 14, 15, 16};

// Starts a connection: the client's handler over its key, the server's
// folder registered for the detector.
void connect(Link& link, const std::shared_ptr<FolderKey>& client_key, const std::shared_ptr<FolderKey>& server_key) {
  test_keys::Clear();
  if (server_key) test_keys::Add(server_key);
  link.client.handler = EncryptHandler::CreateForOutgoing(client_key, false, kRoleConnecting, kServerDevice);
  ASSERT_TRUE(link.client.handler);
  // The socket starts the handshake when the connection begins.
  link.client.handler->Encrypt(nullptr, 0, &link.client, false);
}

PeerTLSEncryptHandler* peer(End& end) { return dynamic_cast<PeerTLSEncryptHandler*>(end.handler.get()); }

std::string text(const Vector<uint8_t>& v) {
  std::string s(reinterpret_cast<const char*>(v.begin()), size_t(v.size()));
  return s.substr(0, s.find('\0'));
}

}  // namespace

TEST(PeerTLS, ConnectsWithTheOneSuiteAndCarriesBothWays) {
  LogCapture log;
  Folder f;
  Link link;
  link.client.address = SockAddr::parse("192.0.2.7:4100");
  link.client.transport = "zrt2";
  link.server.address = SockAddr::parse("192.0.2.8:4200");
  link.server.transport = "tcp";
  connect(link, f.client_key, f.server_key);
  // Written before anything was sent back: waits for the handshake.
  const std::string early_client = "client speaks first";
  link.client.Write(early_client);
  link.max_chunk = 7;  // the hello and the handshake in small pieces
  // The server's handler exists once the hello has arrived; what it writes
  // before its handshake completes waits as well.
  while (!link.server.handler) link.Pump();
  const std::string early_server = "server answers early";
  link.server.Write(early_server);
  link.max_chunk = 5000;
  link.Pump();

  ASSERT_FALSE(link.client.ended());
  ASSERT_FALSE(link.server.ended());
  for (End* e : {&link.client, &link.server}) {
    auto* ctx = peer(*e)->context();
    ASSERT_TRUE(ctx && ctx->IsEstablished());
    EXPECT_STREQ(ctx->GetCipherName(), "AES128-SHA");
    EXPECT_STREQ(ctx->GetVersionName(), "TLSv1.2");
    EXPECT_EQ(e->handler->GetStatus(), kEncryptOk);
    EXPECT_EQ(e->handler->GetKeyType(), kConnectionReaders);
  }
  EXPECT_EQ(text(peer(link.client)->GetRemoteUserId()), "bob");
  EXPECT_EQ(text(peer(link.server)->GetRemoteUserId()), "alice");
  // Each side's lines name the far end's address and transport, the suite,
  // and the device and user at the far end (an accepted connection knows no
  // device yet).
  for (const char* line :
       {"connection has been established with a peer \"192.0.2.7:4100\", transport: zrt2",
        "connection has been established with a peer \"192.0.2.8:4200\", transport: tcp",
        "cipher: AES128-SHA, version: TLSv1.2",
        "TLS connection has been established with a peer \"DEADBEEF0102030405060708090A0B0C0D0E0F10\", UserID: ",
        "TLS connection has been established with a peer \"0000000000000000000000000000000000000000\", UserID: "})
    EXPECT_GE(log.Count(line), 1) << line << "\n" << log.Text();
  // The accepting side took the folder from the hello.
  EXPECT_EQ(link.server.handler->key()->GetFolderKey(), f.server_key);
  // Each side's list saw the other's chain: the root, then the access
  // certificate.
  EXPECT_EQ(f.server_acl->checks, 1);
  EXPECT_EQ(f.client_acl->checks, 1);
  EXPECT_EQ(f.server_acl->last_chain_length, 2u);

  // 200,000 bytes each way, written in random pieces between pumps.
  const std::string a = random_text(200000, 1), b = random_text(200000, 2);
  std::mt19937 rng(9);
  for (size_t at = 0; at < a.size();) {
    size_t n = std::min(a.size() - at, std::uniform_int_distribution<size_t>(1, 9000)(rng));
    link.client.Write(a.substr(at, n));
    link.server.Write(b.substr(at, n));
    at += n;
    if (rng() % 3 == 0) link.Pump();
  }
  link.Pump();
  EXPECT_TRUE(link.server.received == early_client + a);
  EXPECT_TRUE(link.client.received == early_server + b);
  test_keys::Clear();
}

// How each side ends when something is refused: its status and how its
// socket ends (error 53, or a close as by the remote side).
TEST(PeerTLS, RefusalTable) {
  LogCapture log;
  enum End_ { kOpen, kClosed, kAborted };
  const int kNoHandler = -1;  // the server never saw a hello
  struct Case {
    const char* what;
    std::function<void(Folder&, std::shared_ptr<FolderKey>&, std::shared_ptr<FolderKey>&)> setup;
    int client_status, server_status;
    End_ client_end, server_end;
    int server_verify;  // the server's verification result, -1: not checked
    const char* log_line;
  } cases[] = {
      {"the server's list refuses the client", [](Folder& f, auto&, auto&) { f.server_acl->refused.insert("alice"); },
       kEncryptCertRefused, kEncryptNoCertificate, kClosed, kClosed, 23, "not admitted by the folder's access list"},
      {"the client's list refuses the server", [](Folder& f, auto&, auto&) { f.client_acl->refused.insert("bob"); },
       kEncryptNoCertificate, kEncryptCertRefused, kClosed, kClosed, -1, "not admitted by the folder's access list"},
      {"the server's key has no access list", [](Folder& f, auto&, auto&) { f.server_key->SetACL(nullptr); },
       kEncryptCertRefused, kEncryptNoCertificate, kClosed, kClosed, 23, "refused: no access list"},
      {"the client's certificate is of another root",
       [](Folder& f, auto& client, auto&) {
         auto other = make_root("other folder", 1);
         client = std::make_shared<ManagedFolderKey>(f.root, make_access(*other, "alice"));
         std::static_pointer_cast<ManagedFolderKey>(client)->SetACL(f.client_acl);
       },
       kEncryptTlsFailure, kEncryptNoCertificate, kAborted, kClosed, -1, "certificate verify failed"},
      {"the client's certificate expired",
       [](Folder& f, auto& client, auto&) {
         std::shared_ptr<X509SyncCertificate> old;
         {
           FakeClock clock;
           clock.set_wall_seconds(get_wall_seconds() - 11LL * 365 * 86400);
           old = make_access(*f.root, "alice");
         }
         client = std::make_shared<ManagedFolderKey>(f.root, old);
         std::static_pointer_cast<ManagedFolderKey>(client)->SetACL(f.client_acl);
       },
       kEncryptCertRefused, kEncryptNoCertificate, kClosed, kClosed, 10, "certificate verify failed"},
      {"the hello names a share this device does not serve", [](Folder&, auto&, auto& server) { server = nullptr; },
       kEncryptOk, kEncryptBadHello, kOpen, kClosed, -1, "failed to find share"},
      {"the hello names a folder whose key is not managed",
       [](Folder& f, auto&, auto& server) {
         // An unmanaged key answering the managed folder's share id.
         struct Unmanaged : UnmanagedFolderKey {
           Vector<uint8_t> share;
           Unmanaged() : UnmanagedFolderKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") {}
           Vector<uint8_t> GetShareId() const override { return share; }
         };
         auto k = std::make_shared<Unmanaged>();
         k->share = f.server_key->GetShareId();
         server = k;
       },
       kEncryptOk, kEncryptBadHello, kOpen, kClosed, -1, "failed to find share"},
      {"the client's key lacks its private key",
       [](Folder& f, auto& client, auto&) {
         client = std::make_shared<ManagedFolderKey>(f.root, make_access(*f.root, "alice", 1, false));
       },
       kEncryptTlsFailure, kNoHandler, kAborted, kOpen, -1, "TLS: use RSA private key error"},
      {"the server's key lacks its private key",
       [](Folder& f, auto&, auto& server) {
         server = std::make_shared<ManagedFolderKey>(f.root, make_access(*f.root, "bob", 2, false));
       },
       kEncryptOk, kEncryptTlsFailure, kOpen, kAborted, -1, "TLS: use RSA private key error"},
      {"the client's key has no certificates",
       [](Folder&, auto& client, auto&) { client = std::make_shared<ManagedFolderKey>(); }, kEncryptTlsFailure,
       kNoHandler, kAborted, kOpen, -1, "the folder key has no access certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    new_main_log_lines();
    Folder f;
    std::shared_ptr<FolderKey> client = f.client_key, server = f.server_key;
    c.setup(f, client, server);
    Link link;
    connect(link, client, server);
    link.Pump();
    EXPECT_EQ(link.client.handler->GetStatus(), c.client_status);
    ASSERT_EQ(link.server.handler == nullptr, c.server_status == kNoHandler);
    if (link.server.handler) {
      EXPECT_EQ(link.server.handler->GetStatus(), c.server_status);
    }
    for (auto [end, want] : {std::pair{&link.client, c.client_end}, std::pair{&link.server, c.server_end}}) {
      EXPECT_EQ(end->remote_closed, want == kClosed);
      EXPECT_EQ(end->error, want == kAborted ? kTlsFailedError : 0);
    }
    if (c.server_verify >= 0) {
      auto* ctx = peer(link.server)->context();
      ASSERT_TRUE(ctx);
      EXPECT_EQ(ctx->GetVerifyResult(), c.server_verify);
    }
    // Nothing flowed as application data.
    EXPECT_TRUE(link.client.received.empty());
    EXPECT_TRUE(link.server.received.empty());
    std::string lines = log.Text() + new_main_log_lines();
    EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
  }
  test_keys::Clear();
}

// A system whose OpenSSL configuration refuses TLS 1.2: no context can be
// made, and every kind of handler fails its connection with error 53
// instead of ending the process. Runs in a child process started with that
// configuration.
TEST(PeerTLS, RefusingPolicyFailsConnectionsNotTheProcess) {
  if (in_child()) {
    Folder f;
    Link link;
    connect(link, f.client_key, f.server_key);
    link.Pump();
    // The connecting side could make no context and sent nothing.
    EXPECT_EQ(link.client.handler->GetStatus(), kEncryptTlsFailure);
    EXPECT_EQ(link.client.error, kTlsFailedError);
    EXPECT_EQ(link.client.raw_writes, 0u);
    // The accepting side finds the folder, then can make no context either.
    Vector<uint8_t> hello = PeerTLSEncryptHandler::MakeHello(f.server_key->GetShareId());
    link.client.out.assign(reinterpret_cast<const char*>(hello.begin()), size_t(hello.size()));
    link.Pump();
    ASSERT_TRUE(link.server.handler);
    EXPECT_EQ(link.server.handler->GetStatus(), kEncryptTlsFailure);
    EXPECT_EQ(link.server.error, kTlsFailedError);

    TLSEncryptHandler client(kRoleConnecting, false);
    EXPECT_EQ(client.GetStatus(), kEncryptTlsFailure);
    End socket;
    client.Encrypt(reinterpret_cast<const uint8_t*>("x"), 1, &socket, false);
    EXPECT_EQ(socket.error, kTlsFailedError);
    EXPECT_TRUE(socket.out.empty());

    FingerprintCheckTLSEncryptHandler pinned;
    EXPECT_FALSE(pinned.AddTrustedFingerprint(f.root->GetFingerprint()));
    EXPECT_EQ(pinned.GetStatus(), kEncryptTlsFailure);
    test_keys::Clear();
    return;
  }
  passes_in_child("PeerTLS.RefusingPolicyFailsConnectionsNotTheProcess",
                  "openssl_conf = init\n[init]\nssl_conf = ssl\n"
                  "[ssl]\nsystem_default = policy\n[policy]\nMinProtocol = TLSv1.3\n");
}
