// The whole-list check of a managed folder's access list (1,000 entries:
// the creator's entries and write entries signed by the root) against what
// it cannot avoid: 1,000 RSA-2048 PSS verifications of the same signed
// bytes straight through OpenSSL. The ratio is the list's own cost: the
// issuer ordering and re-encoding each entry's signed part.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "crypto/RsaKey.h"
#include "crypto/X509Cert.h"
#include "foundation/FoundationSettings.h"
#include "identity/ACLTable.h"
#include "identity/FolderACL.h"
#include "identity/UserIdentity.h"
#include "tests/identity/test_identities.h"

namespace {

// Both benchmarks check their count of good entries against this number.
constexpr int kEntries = 1000;

// The bytes an entry's signature covers (its SerializeMain dict, encoded) and the signature
// itself.
struct Signed {
  std::vector<uint8_t> main;
  std::vector<uint8_t> signature;
};

struct ListOfThousand {
  std::shared_ptr<UserIdentity> owner = std::make_shared<UserIdentity>("owner");
  std::shared_ptr<X509SyncCertificate> root;
  std::unique_ptr<FolderACL> acl;
  std::vector<Signed> signed_parts;

  ListOfThousand() {
    uint8_t device[20] = {1};
    foundation_settings::set_peer_id(device);
    root = ident_test::make_root(*owner);
    acl = std::make_unique<FolderACL>(root);
    // Built as a stored list loads: one table, one hash.
    BencEntity stored;
    stored.init_dict();
    BencEntity* list = stored.set_list("entries");
    // Each entry goes into the stored list in full. Its signed bytes and signature are also kept
    // for the raw OpenSSL loop.
    auto add = [&](const BaseACLEntry& entry) {
      BencEntity item;
      entry.Serialize(item, false);
      list->list_append(item);
      BencEntity main;
      main.init_dict();
      entry.SerializeMain(main);
      CharBuffer bytes;
      main.serialize_to(bytes);
      const Vector<uint8_t>& s = entry.GetSignatureValue();
      signed_parts.push_back({std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size()),
                              std::vector<uint8_t>(s.begin(), s.begin() + s.size())});
    };
    // One access entry and one authority entry, then write entries until there are 1,000 in all
    // (998 write entries).
    add(AccessACLEntry(owner, *root, 0));
    add(AuthorityACLEntry(root, *root, 0));
    while (int(signed_parts.size()) < kEntries) add(WriteACLEntry(*owner, *root));
    // Replaces the list with one loaded from the stored dict, the same way a saved list loads.
    acl = std::make_unique<FolderACL>(root, stored, nullptr);
  }
};

ListOfThousand& list() {
  // Built once and shared, so both benchmarks check the same 1,000 signatures.
  static ListOfThousand l;
  return l;
}

void BM_AclVerifyThousandEntries(benchmark::State& state) {
  ListOfThousand& l = list();
  for (auto _ : state) {
    // A fresh table on each iteration, so every pass verifies the whole list from the loaded
    // entries.
    ACLTable table(l.root);
    for (const auto& [key, entry] : l.acl->table().entries()) table.Put(entry);
    std::vector<std::shared_ptr<BaseACLEntry>> removed;
    // Verify puts any entries it drops into `removed`. A list that fails skips the benchmark
    // instead of timing a partial check.
    bool ok = table.Verify(&removed);
    if (!ok) state.SkipWithError("the list does not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_AclVerifyThousandEntries)->Unit(benchmark::kMillisecond);

void BM_RawPssVerifyThousand(benchmark::State& state) {
  ListOfThousand& l = list();
  // Every signature in the raw loop is checked against the root's public key.
  EVP_PKEY* key = l.root->GetPublicKey()->GetKey();
  for (auto _ : state) {
    int good = 0;
    for (const Signed& s : l.signed_parts) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pctx = nullptr;
      // SHA-256 with PSS padding and a 20-byte salt. All four calls must return 1 for a signature
      // to count.
      if (EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 20) == 1 &&
          EVP_DigestVerify(ctx, s.signature.data(), s.signature.size(), s.main.data(), s.main.size()) == 1)
        good++;
      // A new context for each signature, freed whether or not the check passed.
      EVP_MD_CTX_free(ctx);
    }
    // Any one of the 1,000 failing means the two benchmarks would not be doing the same work.
    if (good != kEntries) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(good);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RawPssVerifyThousand)->Unit(benchmark::kMillisecond);

}  // namespace
