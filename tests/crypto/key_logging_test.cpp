// Key material never reaches the log: every failure and assertion path of the
// key code is driven with known secrets, then the log's ring is searched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/RsaKey.h"
#include "crypto/SrpEngine.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"

namespace {

bool collect(void* context, const char* line) {
  static_cast<std::string*>(context)->append(line ? line : "").append("\n");
  return true;
}

}  // namespace

TEST(KeyLogging, NoKeyMaterialInLogLines) {
  uint8_t seed[20];
  for (int i = 0; i < 20; i++) seed[i] = uint8_t(0xA0 + i);
  const std::string body(base32_encode(seed, 20));
  std::vector<std::string> secrets = {body, std::string(hex_encode(seed, 20))};

  auto rw = SyncSecret::Parse(("D" + body).c_str());
  ASSERT_TRUE(rw);
  std::string ro_text(rw->GetReadOnlyText());
  auto ro = SyncSecret::Parse(ro_text.c_str());
  secrets.push_back(ro_text.substr(1));
  secrets.push_back(std::string(hex_encode(rw->GetContentKey().begin(), 16)));
  // Failure and assertion paths of the key texts.
  uint64_t asserts_before = assert_failed_count();
  uint8_t digest[20] = {1};
  uint8_t sig[64] = {2};
  ro->Sign(digest, 20);
  ro->Verify(digest, 20, sig, 64);
  ro->SetPublicKey(seed, 20);
  ro->GetReadOnlyText();
  SyncSecret::Parse(("D" + body.substr(1) + "9").c_str());
  SyncSecret::Parse(("X" + body + "@bad\r\nhost:1").c_str());
  UnmanagedFolderKey key(("E" + body).c_str());

  // RSA: a private key's DER, then every failing use of keys.
  RawRsaKey raw = RSAPrivateKey::Generate();
  auto priv = RSAPrivateKey::FromRaw(raw.get());
  ASSERT_TRUE(priv);
  SerializedBlob der = priv->Serialize();
  secrets.push_back(std::string(hex_encode(der.bytes.begin() + 40, 24)));
  std::vector<uint8_t> cut(der.bytes.begin(), der.bytes.end() - 1);
  RSAPrivateKey broken(cut.data(), cut.size());
  priv->Decrypt(cut.data(), 256);
  auto pub = RSAPublicKey::FromRaw(raw.get());
  std::vector<uint8_t> long_input(300, 1);
  pub->Encrypt(long_input.data(), long_input.size());

  // SRP with the folder's password, failing on a hostile value.
  auto session = SrpSession::Create(SrpServerMethod());
  const SrpGroup* g = srp_get_group(kSrpHandshakeGroup);
  uint8_t zero[16] = {0};
  srp_set_username(session.get(), seed, 20);
  srp_set_params(session.get(), g->N, g->N_length, g->g, g->g_length, zero, 16);
  srp_set_auth_password(session.get(), reinterpret_cast<const uint8_t*>(body.data()), 32);
  SrpBytes B, K;
  srp_gen_pub(session.get(), &B);
  uint8_t one = 1;
  srp_compute_key(session.get(), &K, &one, 1);

  std::string log;
  log_dump_ring(collect, &log);
  // The failures above were logged (so the search below sees their lines).
  ASSERT_NE(log.find("X509: failed to decode private key"), std::string::npos);
  EXPECT_GT(assert_failed_count(), asserts_before);
  for (const std::string& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
    std::string lower = s;
    for (char& c : lower) c = char(tolower(c));
    EXPECT_EQ(log.find(lower), std::string::npos) << s;
  }
}
