// The TLS clients of the management connection: pinned fingerprints and
// verification on or off, against a test server over a loopback socket
// pair.
#include "crypto/TLSEncryptHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/TrustedCAs.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/tls_support.h"

using namespace tls_test;

namespace {

// A TLS server presenting `cert` (with its key), checking nothing.
class TestServer : public BaseTLSEncryptHandler {
 public:
  explicit TestServer(const std::shared_ptr<X509SyncCertificate>& cert) : BaseTLSEncryptHandler(nullptr) {
    EncryptHandler::SetRole(kRoleAccepting);
    auto ctx = std::make_unique<TLSConnectionCtx>(this, kRoleAccepting, false);
    ctx->SetOwnCertificate(cert, {});
    InstallContext(std::move(ctx));
  }
};

}  // namespace

TEST(TLSClient, PinnedFingerprintsAndVerification) {
  LogCapture log;
  auto server_cert = make_root("management server");
  auto other = make_root("someone else");
  // No system authority is found: nothing verifies by its chain.
  std::vector<TrustedCALocation> saved = GetTrustedCALocations();
  // Trust locations are emptied for the whole loop and put back only after it, so the verifying
  // client in the fourth case cannot reach a system authority and must fail on the self-signed
  // server.
  SetTrustedCALocations({});
  struct Case {
    const char* what;
    std::function<std::unique_ptr<EncryptHandler>()> client;
    bool connects;
    const char* log_line;
  } cases[] = {
      {"an empty list refuses a self-signed server",
       [] { return std::make_unique<FingerprintCheckTLSEncryptHandler>(); }, false, "certificate verify failed"},
      {"the pinned fingerprint accepts it",
       [&] {
         auto h = std::make_unique<FingerprintCheckTLSEncryptHandler>();
         // The unrelated fingerprint is added first, so the server's fingerprint has to be found
         // even when it is not the first entry; the two entries also give the expected "trusted
         // certs count: 2" log line.
         h->AddTrustedFingerprint(other->GetFingerprint());
         h->AddTrustedFingerprint(server_cert->GetFingerprint());
         return h;
       },
       true, "trusted certs count: 2"},
      {"another fingerprint refuses it",
       [&] {
         auto h = std::make_unique<FingerprintCheckTLSEncryptHandler>();
         h->AddTrustedFingerprint(other->GetFingerprint());
         return h;
       },
       false, "TLS: trusted certificate's fingerprints:"},
      {"a verifying client refuses a server it cannot verify",
       [] { return std::make_unique<TLSEncryptHandler>(kRoleConnecting, true); }, false, "certificate verify failed"},
      {"a client without verification takes any server",
       [] { return std::make_unique<TLSEncryptHandler>(kRoleConnecting, false); }, true, "cipher: AES128-SHA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both logs are drained before each case, so the log check at the end of the loop sees only
    // the lines that this case's handshake wrote.
    log.Clear();
    new_main_log_lines();
    Link link;
    link.server.handler = std::make_unique<TestServer>(server_cert);
    link.client.handler = c.client();
    // A fresh client reports kEncryptOk even when it will later refuse the server; the refusal
    // only shows after Pump runs the handshake.
    ASSERT_EQ(link.client.handler->GetStatus(), kEncryptOk);
    link.client.Write("hello");
    link.Pump();
    // The result is used without a null check, so every factory in the table must return a
    // BaseTLSEncryptHandler subtype.
    auto* client = dynamic_cast<BaseTLSEncryptHandler*>(link.client.handler.get());
    if (c.connects) {
      EXPECT_EQ(client->GetStatus(), kEncryptOk);
      EXPECT_EQ(link.server.received, "hello");
    } else {
      // Each refusal, whether from an empty list, a wrong fingerprint or failed verification, is
      // expected to show as kEncryptNoCertificate, with the connection closed and nothing
      // delivered.
      EXPECT_EQ(client->GetStatus(), kEncryptNoCertificate);
      EXPECT_TRUE(link.client.remote_closed);
      EXPECT_TRUE(link.server.received.empty());
    }
    // The expected line may be in the captured log or in the main log, so both are searched
    // together and printed if the check fails.
    std::string lines = log.Text() + new_main_log_lines();
    EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
  }
  SetTrustedCALocations(saved);
}
