// The small fixed access list the access list fuzz targets run against:
// one identity made from fixed keys (test keys, made for this), the root of
// its authority key, and the list its creator starts with, plus a second
// user with access and write entries. With QV_FUZZ_SEEDS=<dir> the first run
// writes seed inputs signed by that root into <dir>.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/RsaKey.h"
#include "crypto/X509Cert.h"
#include "crypto/ed25519/ED25519Keys.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "identity/FolderACL.h"
#include "identity/UserIdentity.h"
#include "tests/identity/test_identities.h"

namespace fuzz_acl {

// PKCS#1 DER of two RSA-2048 private keys.
inline const char kKeyA[] =
    "308204a202010002820101009dd0b8a1f7b3e0e540eb0ce36678570f8219cbb36c48b40fd803f76ec388972071c28266"
    "b6ad2b9bba8523eb629ebe9f15bf0afeeb9236647a69291861f86821c2ab2ff7f0d7769e31ef7f4962730bdb233961cc"
    "ac412d315b16f1716ae6af5a420e2365dacf68466df4e0d34463f28a58b37eba27c9fbb94f69401f8fb90cc52e85b2a1"
    "fef6f9983e2e01778a7f7e82984b2b7c2fcd607f437f94631d6f0a79e61d4584f9e6edf3aaf116bd1a910d9b41ea32f9"
    "da1a308efc9586180914316278388fe8de73881bb59d14430e5360f3ba88e0422e383586c1fbfac612144532a3a9c93a"
    "566a74575b141578769e91013692188c86040329c2789aff4571c2e702030100010282010002ec9579e2d0c16fb35be7"
    "999067806d7822a98f41dd6300bc26eea9c313bfd673ba7fecb94bcccd638fb352598f1ec7172c655ec32caab757e6a4"
    "ed4a6618ea848f3977504e1dbe36a7526620b333055f74b666dd7639092615446a03ea11abb6ccf398f5374c9e54213f"
    "c7dfb233bc9e822241fec4be564e58b6931f22f5a540e5e29df1d06cbc6145f0eae2f5dad25d206913a4b32290fc1326"
    "ab77fc7afa116c37bc483b2d9a8f9ca68a742621c20558d2e84bffb531a4a4e8ad12fac49a6c5d7948b3322685550604"
    "3eda59c9fe0db73d99aae8385795e470ae6ce72ff9fb6715fbd1935197ea80941ae997cfedd2abf44b01412102dfc051"
    "001964e74102818100cf9a323bcff072ad5ad3abae90f9c2fe26f94fde8e964ff611ff6dea6f60510dc628bf407ae016"
    "9f60b1090d4b638743ecbd74e77887800a8f508bace208732a1c43c6908d0058f58d8ab4b445b7399fb8ea8a4837e581"
    "e0306722a838ea523a6fb7b34d0bdc0dce16fe2ced3dea443b0aaa9d33426bda91a43a6c89d52764e102818100c29b36"
    "82579090b9fa1f9e33884c81c73632d33df77c39e69703c0ba50e34ddc79b3c55624357752a0d9c69eba76fa77d8af9a"
    "e914c3d6cfcad348008d7710d1c4e4c4aba12b6d18e6a5413a54f2a7f5696b0a861e1edbe317ef83ada442b5cc220314"
    "8aa701425df558e3cd692df88660efa40b6d96b2777de9b26968c558c7028180247d26bd2a9449a3bca61db3e6197033"
    "79a832689cc940aeb08523cda3dbdb033fc423b172a7767276ed46f9063a2d293c30249f16a9425118d5806757a7428e"
    "b13f1c6485d3fcced41d001bfb70f3f8e5e89b7b8c0f93df52c29dedd16b261ecd4a0d82ca45d84b53f142f643feac15"
    "708f8267e311cfedef5eb17b1c72fb2102818064431d7957edf672aae84154a18371559699e6f5c51d2ea39be8661257"
    "fc5430244fb77ae31adcc828712b00ba66f4326ce4447693a936724638469f6a430eda548bdcbbe4448067d4e50d4f25"
    "5703abcfcd4355c80cf412f35106519f1073a3a15e5ee5f497147f5e1996fc4c954fb6c41893370416210aa9478f10f9"
    "d6bb1f02818003740f62eddc787a0ce3dd37c00f5b7570cd094ec59aef5319d8af897ff93a5bb4a3484798ce6066426b"
    "08dc07405e8b46a057fc9281408e02f0c93df009b85d0f9d9b13623cd143b752c11dd8ed85886fb6fab17df9ef9c2525"
    "cb9a66bb3d7f381a55f090e8ea87bef7ec9d2c1c0bd0aab0a229738fa131328c7430438a1ad3";
inline const char kKeyB[] =
    "308204a40201000282010100cacadcc725b04747136645f588cbcc4d611407b55ff39ab38a2729e56571a726de0c8a1c"
    "74c4a2318865e17a05b031ce410a99131f3413e06f582aea4eb8d0e65a67ced75bff4a602b05caaf50015c151c9bd9fa"
    "eef01e311354f015d8eed8d1790399b863681b8e9990d2a85b047d0dc6b9f6ecd6f2d27d2e21c7ef56b40b7124d09ee8"
    "85946418d3d6735d112d9b127dcc731bdd5df7604d6a8bab991c39d8847142a8509f78efcd995da1180109414e050819"
    "824bc9c57597186514432a7400a99292c46564bb3071632843cd1787e329e86016f118694246d73479feb1f206f7b5bd"
    "d4bc893d63778ea2ca986e38e07cf801910ce3df9065cc7c55f0af0102030100010282010010827e81ea141561787759"
    "97b948da3bac7d1c798c33c172ff7adbc2d4c4f1764d1a993de2d5c55ca1fda56331465c6fadc4e69c736c6277e1a8bc"
    "69b1fa02ebd60d607e10fbd23acd15de1ff2b401a2a85f19da7f8c65f0d9e18ee0407685895c404a4a0431cc188a710b"
    "6d706787a4d0fa7fdb5d4e8c8b6b6f8d9ef3209a53b930f92fa5ec48812711cfb6c2c9d622278e5b71c5ce7d627d616a"
    "9b2d334df66fcc2356d4158ec8c11ef50367d6f2d48b859045e26e51aa529e1f66454c16bfc7f49318512da20ffa4ffa"
    "40cbf8bde26d2b683e51b62df94305861b5e0c35186c759099521b5ce778b413c16b4109aa3af1c36bbf1ba3b5341cb9"
    "6749c0432902818100e65339267e0c30d8683d5599577e2f8b43ad4b03eed491108c4311f780fd892eeb9c6221ac5618"
    "348925e12d5407c2ba9694a4a16a83295684c1afde651f0ba3219633719847c43f14b33cf33078aaa7865f52b3e8f31f"
    "bf0defb0d5bb71ba493a91aabb0274adccf5d6320abdb00303328f318157b188c70968f7559c293b7d02818100e165f0"
    "df1fd6634ea499c63ea09635c439a42ebb88847f182e2ba058eaa2a0eff2abe5285d1cee239b059491aa1861f8ad67e7"
    "e5d6aa151d7af2b93c045c78a443817c04dfecd1b51d7f071a50ca7cfd63594245870b40c849d892362539b0bce64f02"
    "73b5aced76bb863b0e4620709e5e1d110fe679db361788498703e1f0d50281804ae9deb8ca5ea4b47e9314785fa0c74e"
    "00a128b90ac150bd95216b82990dddc4c91580457b8c352b414074d10d77c8ba6fa7c1344f34820985fc897b4860a4a4"
    "569447ff368c81241353890b80447f1d25f3732ed921dabd8586e47960124988efe7d92422545903452279fc4c5e275c"
    "aee12c34e994f0ebebff9c12d84c00f102818100b587d29d01193b55e53f6be8989121b06df40b274265e3ae67d0ff0d"
    "5dbba8fe576595e41249f089809ad7f311191e1e981a2d2c70dcfeb0858ae320b12a80875b4ef7c13d4f8ffddc49a840"
    "cb7ca979b1fffb5ddfcb725b5d0e2d83aa2b726a50daa550e7aae47d51be63e5b518ff5aacd5a01e3c333c17ae903717"
    "a44ade1902818100bca667a3d4b41e5edc47f516d2dcf55102201dca2060d287d2111ef8adbe665493614f32f0bee0a6"
    "45429859e28a5ca92bbbaca6a3683ed430cd99d8d20f2addac38731c61d846cbf30044a43287ea0bbf286da8609f5f51"
    "9146cf5322e4ba7c8dc0e88832f1f4487c6b7c355d4d3ef9888a961eb34e1274573dc4e676b7587d";

// Turns one of the hex key texts into the DER bytes that RSAPrivateKey reads, through hex_decode.
inline Vector<uint8_t> unhex(const char* text) {
  Vector<uint8_t> out;
  hex_decode(text, out);
  return out;
}

// A full identity of the two keys (access A, authority B) and a file seed.
inline std::shared_ptr<UserIdentity> identity(const char* name, uint8_t seed_byte, bool swap) {
  // Both keys are decoded again on every call, and both identities are built from the same two RSA
  // keys. With swap false the roles are access A and authority B; with swap true they are access B
  // and authority A. So the invitee holds the owner's keys in opposite roles.
  Vector<uint8_t> a = unhex(kKeyA), b = unhex(kKeyB);
  RSAPrivateKey ka(a.begin(), size_t(a.size())), kb(b.begin(), size_t(b.size()));
  // Takes the serialized public half of a private key. This is what the "public_keys" entries
  // below hold.
  auto pub = [](const RSAPrivateKey& k) { return RSAPublicKey::FromKey(k.GetKey())->Serialize().bytes; };
  Vector<uint8_t> seed;
  // The file key's seed is 32 copies of seed_byte: 32 bytes of 7 for the owner and 32 bytes of 9
  // for the invitee. Only the file keys tell the two identities' key sets apart.
  for (int i = 0; i < 32; i++) seed.append(&seed_byte, 1);
  ED25519PrivateKey file(seed);
  // The dictionary UserIdentity is built from has a name and two sub-dictionaries with "access",
  // "authority" and "file" each. The private "file" entry is the 32-byte seed itself, and its
  // public one is derived from it.
  BencEntity dict;
  dict.init_dict();
  dict.set_string("name", name);
  BencEntity* pubs = dict.set_dict("public_keys");
  pubs->set_bytes("access", pub(swap ? kb : ka));
  pubs->set_bytes("authority", pub(swap ? ka : kb));
  pubs->set_bytes("file", file.GetPublicKey()->bytes());
  BencEntity* privs = dict.set_dict("private_keys");
  privs->set_bytes("access", swap ? b : a);
  privs->set_bytes("authority", swap ? a : b);
  privs->set_bytes("file", seed);
  return std::make_shared<UserIdentity>(dict);
}

// The default member initializers run in declaration order before the constructor body. So owner
// and invitee already exist when the body makes the root from owner.
struct FixedList {
  std::shared_ptr<UserIdentity> owner = identity("owner", 7, false);
  std::shared_ptr<UserIdentity> invitee = identity("invitee", 9, true);
  std::shared_ptr<X509SyncCertificate> root;
  std::unique_ptr<FolderACL> acl;

  FixedList() {
    // The peer id becomes 1, 2, 3 followed by seventeen zeros before the root and the entries are
    // made. WriteSeeds later switches to a different id to play the second device.
    uint8_t device[20] = {1, 2, 3};
    foundation_settings::set_peer_id(device);
    root = ident_test::make_root(*owner);
    acl = std::make_unique<FolderACL>(root);
    // The list starts with four entries, all under the root: the owner's access, the owner's
    // write, the root's authority and the invitee's access.
    acl->AddEntry(std::make_shared<AccessACLEntry>(owner, *root, 0));
    acl->AddEntry(std::make_shared<WriteACLEntry>(*owner, *root));
    acl->AddEntry(std::make_shared<AuthorityACLEntry>(root, *root, 0));
    acl->AddEntry(std::make_shared<AccessACLEntry>(invitee, *root, 0));
    // Runs inside the constructor, and fixed() builds the list once per process. So the seeds are
    // written at most once, on the first call.
    if (const char* dir = getenv("QV_FUZZ_SEEDS")) WriteSeeds(dir);
  }

  // Writes the value's bencoded bytes to path. When fopen fails, nothing is written and the caller
  // is not told.
  static void Write(const std::string& path, const BencEntity& value) {
    CharBuffer bytes;
    value.serialize_to(bytes);
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(bytes.begin(), 1, size_t(bytes.size()), f);
      fclose(f);
    }
  }

  // The list's entries as sent, its nodes, and a newer batch from a second
  // device (an invitee's write entry, a revoked access entry).
  void WriteSeeds(const std::string& dir) const {
    BencEntity entries, nodes;
    entries.init_list();
    // Each entry is serialized with the flag true and appended in the table's own iteration order.
    // This gives the list's entries as sent.
    for (const auto& [key, entry] : acl->table().entries()) {
      BencEntity item;
      entry->Serialize(item, true);
      entries.list_append(item);
    }
    // Fills nodes from the list; the result goes to its own seed file beside the entries.
    acl->GetNodes(nodes);
    Write(dir + "/entries", entries);
    Write(dir + "/nodes", nodes);
    // The second device's changes go to a copy, so the fixed list the targets run against keeps
    // its four entries.
    std::unique_ptr<FolderACL> other = acl->Copy();
    // The peer id becomes 4, 5, 6 followed by seventeen zeros and stays so after WriteSeeds
    // returns. Anything later in the process that reads the peer id sees this one.
    uint8_t device[20] = {4, 5, 6};
    foundation_settings::set_peer_id(device);
    // Adds a write entry for the invitee. The invitee's entry, found by its id bytes, then gets
    // state 2 under the root; this is the revoked access entry the seed comment names.
    other->AddEntry(std::make_shared<WriteACLEntry>(*invitee, *root));
    other->GetEntry(invitee->GetIdBytes())->SetState(2, *root, 0);
    BencEntity changed;
    changed.init_list();
    for (const auto& [key, entry] : other->table().entries()) {
      BencEntity item;
      entry->Serialize(item, true);
      changed.list_append(item);
    }
    Write(dir + "/changed", changed);

    // Chains for the chain check: the invitee's access certificate under the
    // target's own root (first byte 1), and a whole chain with this root.
    const Vector<uint8_t>& id = invitee->GetIdBytes();
    // An access certificate issued by the root for the invitee's access public key, carrying the
    // invitee's id bytes.
    auto access = X509SyncCertificate::CreateWithIssuer(*root, invitee->GetAccessPublicKey(), id.begin(),
                                                        size_t(id.size()), false, 2);
    // Each certificate's DER is preceded by its length as two bytes, high byte first. For example,
    // a 1000-byte DER is preceded by 0x03 0xE8.
    auto framed = [](std::string& out, const X509SyncCertificate& cert) {
      SerializedBlob der = cert.Serialize();
      out += char(der.bytes.size() >> 8);
      out += char(der.bytes.size() & 0xFF);
      out.append(reinterpret_cast<const char*>(der.bytes.begin()), size_t(der.bytes.size()));
    };
    // The first byte picks the form the chain check reads: 1 means a single certificate under the
    // target's own root, 0 means a whole chain. The whole chain holds the root first and the
    // access certificate after it.
    std::string under_own_root(1, '\x01'), whole(1, '\x00');
    framed(under_own_root, *access);
    framed(whole, *root);
    framed(whole, *access);
    // These two files hold raw framed bytes, not a bencoded value, so they are written here
    // directly rather than through Write.
    for (const auto& [name, bytes] : {std::pair<const char*, std::string&>{"/chain_access", under_own_root},
                                      std::pair<const char*, std::string&>{"/chain_whole", whole}})
      if (FILE* f = fopen((dir + name).c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
      }
  }
};

// A function-local static, built on the first call and shared by every later caller in the
// process. Its constructor sets the peer id and may write the seeds on that first call.
inline FixedList& fixed() {
  static FixedList list;
  return list;
}

}  // namespace fuzz_acl
