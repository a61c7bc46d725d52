// Folder key texts: which generation and kind accepts each text form, the
// derived values that peers must compute alike, one share id per key family,
// the address suffix, and refusal of malformed texts.
#include "crypto/SyncSecret.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies a library Vector into a std::vector so EXPECT_EQ can compare and print it.
Bytes bytes(const Vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

// Deterministic, non-repeating test bytes: byte i is start + 31·i cut to 8 bits, so seq(3, 9)
// gives 9, 40, 71.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + 31 * i);
  return b;
}

// Base32 packs five bits per character, so 20 bytes give 32 characters.
std::string b32(const Bytes& b) { return std::string(base32_encode(b.data(), b.size())); }

std::string b64(const Bytes& b) {
  size_t n = 0;
  char* t = base64_encode(b.data(), b.size(), &n, false, false);
  std::string s(t, n);
  free(t);
  return s;
}

// Parse returns null for a refused text, which the refusal cases below check.
std::shared_ptr<SyncSecret> parse(const std::string& text) { return SyncSecret::Parse(text.c_str()); }

// Checks run from the newest class to the oldest, so if one class derives from another, the newer
// generation is still reported; 0 means none matched.
int generation(const SyncSecret& s) {
  if (dynamic_cast<const SyncSecret_v3*>(&s)) return 3;
  if (dynamic_cast<const SyncSecret_v2*>(&s)) return 2;
  if (dynamic_cast<const SyncSecret_v1*>(&s)) return 1;
  return 0;
}

// Independent derivations of the values peers must agree on.
Bytes ed25519_public(Bytes seed) {
  // OpenSSL takes a raw Ed25519 private key of exactly 32 bytes, so a shorter seed is padded with
  // zeros and a longer one is cut.
  seed.resize(32, 0);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  Bytes pub(32);
  size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &n), 1);
  EVP_PKEY_free(k);
  return pub;
}
// The digest is looked up by name, so "SHA1" fills 20 bytes and "SHA256" fills 32; the buffer is
// cut to the length written.
Bytes digest(const char* name, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr), 1);
  out.resize(n);
  return out;
}
// Keccak-256 from the project's hasher, keeping only the first `keep` bytes: 20 for key and id
// bytes, 16 for the content key.
Bytes keccak(const Bytes& in, size_t keep) {
  Keccak256Hasher h;
  h.reset();
  h.update(in.data(), in.size());
  const uint8_t* d = h.finish();
  return Bytes(d, d + keep);
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 20-byte body gives 32 Base32 characters, the body every prefixed text in these tests uses.
const Bytes kBody = seq(20, 3);
const std::string kBody32 = b32(kBody);

}  // namespace

TEST(SyncSecret, ClassifiesEveryTextForm) {
  Bytes custom = seq(31, 9);
  // Version 3 read-only and encrypted texts can only be obtained from a read-write key, so one is
  // parsed first.
  auto d = parse("D" + kBody32);
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    std::string text;
    int generation;
    uint32_t type;
    // Expected byte lengths of the share key and share id.
    int64_t share_key, share_id;
    bool can_sign, can_encrypt;
  } cases[] = {
      {"v3 read-write", "D" + kBody32, 3, kSecretReadWrite, 20, 20, true, true},
      {"v3 master", "M" + kBody32, 3, kSecretReadWrite, 20, 20, true, true},
      {"v3 read-only", std::string(d->GetReadOnlyText()), 3, kSecretReadOnly, 20, 20, false, true},
      {"v3 encrypted", std::string(d->GetEncryptedText()), 3, kSecretEncrypted, 20, 20, false, false},
      {"v2 read-write", "A" + kBody32, 2, kSecretReadWrite, 20, 20, true, false},
      {"v2 read-only", "B" + kBody32, 2, kSecretReadOnly, 20, 20, false, false},
      {"v2 invitation", "C" + kBody32, 2, kSecretInvitation, 20, 20, false, false},
      {"v1 read-write", kBody32, 1, kSecretReadWrite, 20, 32, false, false},
      {"v1 read-only", "R" + kBody32, 1, kSecretReadOnly, 20, 32, false, false},
      {"v1 invitation", b32(seq(10, 1)), 1, kSecretInvitation, 10, 32, false, false},
      {"v1 custom read-write", b64(custom), 1, kSecretReadWrite, 31, 32, false, false},
      {"v1 custom read-only", b64(cat(Bytes{'R', 'O', 'N', 'L', 'Y'}, custom)), 1, kSecretReadOnly, 31, 32, false,
       false},
  };
  // Share ids are 20 bytes for versions 2 and 3 and 32 bytes for version 1; a 16-character Base32
  // text decodes to 10 bytes and reads as a version 1 invitation.
  for (const Case& c : cases) {
    auto s = parse(c.text);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(generation(*s), c.generation) << c.name;
    EXPECT_EQ(s->GetType(), c.type) << c.name;
    EXPECT_EQ(s->IsV3(), c.generation == 3) << c.name;
    EXPECT_EQ(s->GetShareKey().size(), c.share_key) << c.name;
    EXPECT_EQ(s->GetShareId().size(), c.share_id) << c.name;
    EXPECT_EQ(s->CanSign(), c.can_sign) << c.name;
    EXPECT_EQ(s->CanEncrypt(), c.can_encrypt) << c.name;
    EXPECT_EQ(s->IsReadWrite(), c.type == kSecretReadWrite) << c.name;
    EXPECT_EQ(s->IsInvitation(), c.type == kSecretInvitation) << c.name;
    // Only a text that starts with "M" is a master key.
    EXPECT_EQ(s->IsMasterKey(), c.text[0] == 'M') << c.name;
    // For every form in the table, GetText returns the parsed text unchanged.
    EXPECT_EQ(std::string(s->GetText()), c.text) << c.name;
    if (c.can_sign) {
      // Only keys that can sign carry a 32-byte public key from the start.
      EXPECT_EQ(s->GetPublicKey().size(), 32) << c.name;
    }
    if (c.can_encrypt) {
      EXPECT_EQ(s->GetContentKey().size(), 16) << c.name;
    }
    // The short id is the hex of the last two share-id bytes, so it is four characters long.
    EXPECT_EQ(std::string(SyncSecret::GetShortId(*s)), std::string(hex_encode(s->GetShareId().end() - 2, 2))) << c.name;
  }
  EXPECT_STREQ(SyncSecretTypeName(kSecretEncrypted), "encrypted");
  EXPECT_STREQ(SyncSecretTypeName(kSecretReadOnly), "read-only");
  // Any type value the function does not know maps to "unknown".
  EXPECT_STREQ(SyncSecretTypeName(7), "unknown");
}

// The derived bytes follow fixed formulas that every peer applies.
TEST(SyncSecret, DerivationsMatchTheirDefinitions) {
  Bytes pub = ed25519_public(kBody);  // seed zero-padded to 32 bytes

  auto v3 = parse("D" + kBody32);
  // Version 3 read-access bytes are the first 20 bytes of Keccak(public key) followed by the first
  // 16 bytes of Keccak(body), 36 bytes in all. The first 20 are the share key and the last 16 the
  // content key. The share id is Keccak(share key), cut to 20 bytes.
  Bytes ro = cat(keccak(pub, 20), keccak(kBody, 16));
  EXPECT_EQ(bytes(v3->GetPublicKey()), pub);
  EXPECT_EQ(bytes(v3->GetReadAccessKey()), ro);
  EXPECT_EQ(bytes(v3->GetShareKey()), Bytes(ro.begin(), ro.begin() + 20));
  EXPECT_EQ(bytes(v3->GetShareId()), keccak(Bytes(ro.begin(), ro.begin() + 20), 20));
  EXPECT_EQ(bytes(v3->GetContentKey()), Bytes(ro.begin() + 20, ro.end()));
  EXPECT_EQ(std::string(v3->GetReadOnlyText()), "E" + b32(ro));

  auto v2 = parse("A" + kBody32);
  // In version 2 the SHA-1 of the public key is both the share key and the read-access key, and a
  // second SHA-1 gives the share id.
  Bytes ro2 = digest("SHA1", pub);
  EXPECT_EQ(bytes(v2->GetPublicKey()), pub);
  EXPECT_EQ(bytes(v2->GetShareKey()), ro2);
  EXPECT_EQ(bytes(v2->GetReadAccessKey()), ro2);
  EXPECT_EQ(bytes(v2->GetShareId()), digest("SHA1", ro2));
  EXPECT_EQ(std::string(v2->GetReadOnlyText()), "B" + b32(ro2));

  // First generation: SHA-256 per chunk of 32 bytes, each cut to the chunk.
  Bytes custom = seq(40, 5);
  auto v1 = parse(b64(custom));
  // For 40 bytes, the first chunk of 32 keeps its full SHA-256, and the 8-byte chunk keeps 8 bytes
  // of its SHA-256. That makes a 40-byte share key, whose SHA-256 is the share id.
  Bytes first = digest("SHA256", Bytes(custom.begin(), custom.begin() + 32));
  Bytes second = digest("SHA256", Bytes(custom.begin() + 32, custom.end()));
  Bytes share_key = cat(first, Bytes(second.begin(), second.begin() + 8));
  EXPECT_EQ(bytes(v1->GetShareKey()), share_key);
  EXPECT_EQ(bytes(v1->GetShareId()), digest("SHA256", share_key));
  EXPECT_EQ(std::string(v1->GetReadOnlyText()), b64(cat(Bytes{'R', 'O', 'N', 'L', 'Y'}, share_key)));
  auto plain = parse(kBody32);
  // A 20-byte body is a single chunk, so its SHA-256 is cut to 20 bytes and the read-only text is
  // "R" plus 32 Base32 characters.
  Bytes plain_key = digest("SHA256", kBody);
  plain_key.resize(20);
  EXPECT_EQ(std::string(plain->GetReadOnlyText()), "R" + b32(plain_key));

  // The same 32 characters as a first-generation key and behind "D" are two
  // different folders.
  EXPECT_NE(bytes(plain->GetShareId()), bytes(v3->GetShareId()));
}

TEST(SyncSecret, CustomSecretsWithoutAReadableReadOnlyFormGiveNone) {
  // Blanks are skipped and an inner "=" ends the Base64 text, so a long custom
  // text can hold as few as 10 key bytes; no read-only text of such a key
  // reads back, so none is given (never a text that parses as no key).
  for (const std::string& text :
       {b64(seq(13, 3)) + " = " + std::string(30, 'A'), b64(seq(12, 4)) + std::string(30, ' ') + "AA",
        b64(seq(21, 5)) + "=" + std::string(20, 'A')}) {
    // Each text must still parse as a read-write custom key despite the blanks or the inner "=".
    auto rw = parse(text);
    ASSERT_TRUE(rw && rw->IsReadWrite()) << text;
    std::string ro = std::string(rw->GetReadOnlyText());
    // An empty read-only text is an allowed answer; any text that is given must parse back to the
    // same share id.
    if (ro.empty()) continue;
    auto back = parse(ro);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(bytes(back->GetShareId()), bytes(rw->GetShareId())) << text;
  }
  // Requires the first text to give no read-only text at all, so the loop's skip cannot hide that
  // case.
  EXPECT_TRUE(parse(b64(seq(13, 3)) + " = " + std::string(30, 'A'))->GetReadOnlyText().empty());
}

TEST(SyncSecret, KeyFamilySharesOneShareId) {
  // Custom secrets of 31 and 45 bytes: both read-only texts must parse back.
  for (const std::string& rw_text : {"D" + kBody32, "A" + kBody32, kBody32, b64(seq(31, 2)), b64(seq(45, 2))}) {
    // Each read-write key must produce a read-only text that parses back into the same share key
    // and share id.
    auto rw = parse(rw_text);
    ASSERT_TRUE(rw && rw->IsReadWrite()) << rw_text;
    auto ro = parse(std::string(rw->GetReadOnlyText()));
    ASSERT_TRUE(ro) << rw_text;
    EXPECT_EQ(ro->GetType(), kSecretReadOnly) << rw_text;
    EXPECT_EQ(bytes(ro->GetShareId()), bytes(rw->GetShareId())) << rw_text;
    EXPECT_EQ(bytes(ro->GetShareKey()), bytes(rw->GetShareKey())) << rw_text;
    // Keys older than version 3 have no encrypted level, so their encrypted text is empty.
    if (!rw->IsV3()) {
      EXPECT_TRUE(rw->GetEncryptedText().empty());
      continue;
    }
    auto enc = parse(std::string(rw->GetEncryptedText()));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->GetType(), kSecretEncrypted);
    EXPECT_EQ(bytes(enc->GetShareId()), bytes(rw->GetShareId()));
    // All three levels of one family yield the same encrypted text.
    EXPECT_EQ(std::string(ro->GetEncryptedText()), std::string(rw->GetEncryptedText()));
    EXPECT_EQ(std::string(enc->GetEncryptedText()), std::string(rw->GetEncryptedText()));
    // Readers share the read-only bytes; only the encrypted level lacks them.
    EXPECT_EQ(bytes(ro->GetContentKey()), bytes(rw->GetContentKey()));
    // An encrypted key has no read-access bytes, which is why it cannot decrypt content.
    EXPECT_TRUE(enc->GetReadAccessKey().empty());
  }
  // "D" and "M" with one body: the same folder, only "M" is a master key.
  auto d = parse("D" + kBody32), m = parse("M" + kBody32);
  // The prefix letter does not enter the derivation: "D" and "M" with one body give the same id
  // and public key.
  EXPECT_EQ(bytes(d->GetShareId()), bytes(m->GetShareId()));
  EXPECT_EQ(bytes(d->GetPublicKey()), bytes(m->GetPublicKey()));
  EXPECT_FALSE(d->IsMasterKey());
  EXPECT_TRUE(m->IsMasterKey());
}

TEST(SyncSecret, WrongLengthsFallToOtherGenerationsAndBadTextsAreRefused) {
  Bytes ro36 = seq(36, 1);
  // 36 bytes are 288 bits, which need 58 Base32 characters; with the "E" that makes 59.
  std::string e59 = "E" + b32(ro36);
  ASSERT_EQ(e59.size(), 59u);
  // A prefixed text of the wrong length is not refused outright; it is read again as a version 1
  // Base32 or Base64 key. The table shows that lower-case letters and "0" are accepted in a body,
  // while a "9", a blank, a lower-case prefix letter or an unknown prefix letter is refused.
  struct Case {
    const char* name;
    std::string text;
    int generation;  // 0: refused
    uint32_t type;
  } cases[] = {
      {"E of 59", e59, 3, kSecretReadOnly},
      {"E of 58", e59.substr(0, 58), 1, kSecretReadWrite},  // Base64 custom secret
      {"E of 60", e59 + "A", 1, kSecretReadWrite},
      {"F of 33", "F" + kBody32, 3, kSecretEncrypted},
      {"F of 32", "F" + kBody32.substr(1), 1, kSecretReadWrite},  // 32 Base32 characters
      {"D of 32", "D" + kBody32.substr(1), 1, kSecretReadWrite},
      {"A of 32", "A" + kBody32.substr(1), 1, kSecretReadWrite},
      {"D of 34", "D" + kBody32 + "A", 0, 0},
      {"lower-case body", "D" + std::string(kBody32.size(), 'a'), 3, kSecretReadWrite},
      {"look-alike digits", "D" + std::string(31, 'A') + "0", 3, kSecretReadWrite},
      {"9 in the body", "D" + kBody32.substr(1) + "9", 0, 0},
      {"lower-case letter d", "d" + kBody32, 0, 0},
      {"lower-case letter r", "r" + kBody32, 0, 0},
      {"unknown letter", "X" + kBody32, 0, 0},
      {"blank inside a v3 text", "D" + kBody32.substr(0, 16) + " " + kBody32.substr(17), 0, 0},
      // Decodes short of 36 bytes, so not a read-only key; "-" is Base64.
      {"dash inside an E text", "E" + b32(ro36).substr(0, 57) + "-", 1, kSecretReadWrite},
      {"R with 9", "R" + kBody32.substr(1) + "9", 0, 0},
      {"v1 invitation of 16", b32(seq(10, 1)), 1, kSecretInvitation},
      {"40 Base64 characters", b64(seq(30, 1)), 0, 0},
      {"Base64 with a bad character", b64(seq(33, 1)) + "*", 0, 0},
      // An inner "=" ends the Base64 text: 14 bytes, "RONLY" and only 9.
      {"RONLY with 9 bytes", b64(cat(Bytes{'R', 'O', 'N', 'L', 'Y'}, seq(9, 1))) + std::string(28, 'A'), 0, 0},
      {"RONLY with 11 bytes", b64(cat(Bytes{'R', 'O', 'N', 'L', 'Y'}, seq(11, 1))) + std::string(28, 'A'), 1,
       kSecretReadOnly},
      {"empty", "", 0, 0},
      {"only an address", "@host:1", 0, 0},
  };
  for (const Case& c : cases) {
    auto s = parse(c.text);
    // Refused rows expect a null result; the other rows check generation and type.
    if (c.generation == 0) {
      EXPECT_FALSE(s) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(generation(*s), c.generation) << c.name;
    EXPECT_EQ(s->GetType(), c.type) << c.name;
  }
  // Lower-case and upper-case bodies are one key.
  std::string lower = kBody32;
  // Converts each character to lower case; the share id must not change.
  for (char& ch : lower) ch = char(tolower(ch));
  EXPECT_EQ(bytes(parse("D" + lower)->GetShareId()), bytes(parse("D" + kBody32)->GetShareId()));
}

TEST(SyncSecret, AddressSuffix) {
  const std::string key = "D" + kBody32;
  const Bytes id = bytes(parse(key)->GetShareId());
  // A 254-character host is refused as an address, as the table shows.
  std::string long_host(254, 'h');
  // Ports are cut to 16 bits: 70000 gives 70000 − 65536 = 4464 and 65536 gives 0. Trailing
  // non-digits are ignored, and a missing port becomes 0. A rejected host drops the whole suffix,
  // but the key still parses.
  struct Case {
    std::string suffix;
    const char* host;
    uint16_t port;
    std::string text_suffix;  // what GetText adds
  } cases[] = {
      {"", "", 0, ""},
      {"@host:1234", "host", 1234, "@host:1234"},
      {"@host", "host", 0, "@host:0"},
      {"@host:65536", "host", 0, "@host:0"},
      {"@host:70000", "host", 4464, "@host:4464"},
      {"@10.1.2.3:3000x", "10.1.2.3", 3000, "@10.1.2.3:3000"},
      {"@host:", "host", 0, "@host:0"},
      // Hosts that could not be names go nowhere near a proxy request.
      {"@bad\r\nX: y:1234", "", 0, ""},
      {"@" + long_host + ":80", "", 0, ""},
      {"@:80", "", 0, ""},
  };
  for (const Case& c : cases) {
    auto s = parse(key + c.suffix);
    ASSERT_TRUE(s) << c.suffix;
    EXPECT_EQ(std::string(s->GetHost()), c.host) << c.suffix;
    EXPECT_EQ(s->GetPort(), c.port) << c.suffix;
    EXPECT_EQ(std::string(s->GetText()), key + c.text_suffix) << c.suffix;
    EXPECT_EQ(s->HasNoAddress(), std::string(c.host).empty()) << c.suffix;
    // The address never changes the share id.
    EXPECT_EQ(bytes(s->GetShareId()), id) << c.suffix;
  }
  // Derived texts carry the same suffix, and parse back to the same address.
  auto s = parse(key + "@host:1234");
  std::string ro = std::string(s->GetReadOnlyText());
  std::string enc = std::string(s->GetEncryptedText());
  // "@host:1234" is 10 characters, so the last 10 characters of each derived text must be the
  // suffix.
  EXPECT_EQ(ro.substr(ro.size() - 10), "@host:1234");
  EXPECT_EQ(enc.substr(enc.size() - 10), "@host:1234");
  auto back = parse(ro);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetPort(), 1234);
  EXPECT_EQ(bytes(back->GetShareId()), id);
  auto v1 = parse(kBody32 + "@h:9");
  ASSERT_TRUE(v1);
  // The version 1 read-only text is "R" plus 32 Base32 characters, 33 in all, so the suffix starts
  // at index 33.
  EXPECT_EQ(std::string(v1->GetReadOnlyText()).substr(33), "@h:9");
}

TEST(SyncSecret, SignaturesAndPeerPublicKeys) {
  auto rw = parse("D" + kBody32);
  auto ro = parse(std::string(rw->GetReadOnlyText()));
  auto enc = parse(std::string(rw->GetEncryptedText()));
  Bytes pub = bytes(rw->GetPublicKey());
  Bytes digest20 = seq(20, 77);
  // Signing the 20-byte digest gives a 64-byte Ed25519 signature.
  Vector<uint8_t> sig = rw->Sign(digest20.data(), 20);
  ASSERT_EQ(sig.size(), 64);
  EXPECT_TRUE(rw->Verify(digest20.data(), 20, sig.begin(), 64));

  // The calls below must raise the project's assertion-failure counter, so the count is taken
  // before them.
  uint64_t asserts = assert_failed_count();
  EXPECT_TRUE(ro->Sign(digest20.data(), 20).empty());
  EXPECT_FALSE(ro->Verify(digest20.data(), 20, sig.begin(), 64));  // no public key yet
  EXPECT_TRUE(ro->GetPublicKey().empty());
  EXPECT_GT(assert_failed_count(), asserts);

  // Only the key that matches the family's own bytes is accepted.
  Bytes other = bytes(parse("D" + b32(seq(20, 200)))->GetPublicKey());
  // Keys one byte too short or too long must be refused as well as a key from another family.
  Bytes short_key(pub.begin(), pub.end() - 1), long_key = cat(pub, Bytes{0});
  for (auto* s : {ro.get(), enc.get()}) {
    EXPECT_FALSE(s->SetPublicKey(other.data(), 32));
    EXPECT_FALSE(s->SetPublicKey(short_key.data(), 31));
    EXPECT_FALSE(s->SetPublicKey(long_key.data(), 33));
    // Refused keys leave nothing stored.
    EXPECT_TRUE(s->GetPublicKey().empty());
    EXPECT_TRUE(s->SetPublicKey(pub.data(), 32));
    EXPECT_EQ(bytes(s->GetPublicKey()), pub);
    EXPECT_TRUE(s->Verify(digest20.data(), 20, sig.begin(), 64));
    Bytes changed = digest20;
    changed[0] ^= 1;
    EXPECT_FALSE(s->Verify(changed.data(), 20, sig.begin(), 64));
    // A signature one byte short fails even when the key is correct.
    EXPECT_FALSE(s->Verify(digest20.data(), 20, sig.begin(), 63));
  }
  EXPECT_FALSE(rw->SetPublicKey(pub.data(), 32));  // a read-write key has its own

  // Version 2 read-only keys accept only their own family's public key; the SHA-1 of that key must
  // match the read-access bytes.
  auto a = parse("A" + kBody32);
  auto b = parse(std::string(a->GetReadOnlyText()));
  Bytes apub = bytes(a->GetPublicKey());
  EXPECT_FALSE(b->SetPublicKey(other.data(), 32));
  EXPECT_TRUE(b->SetPublicKey(apub.data(), 32));
  Vector<uint8_t> asig = a->Sign(digest20.data(), 20);
  EXPECT_TRUE(b->Verify(digest20.data(), 20, asig.begin(), 64));

  // First generation: nothing to sign with, everything verifies.
  auto v1 = parse("R" + kBody32);
  // Version 1 keys cannot sign. They accept any public key without storing it, and Verify answers
  // true.
  EXPECT_TRUE(v1->Sign(digest20.data(), 20).empty());
  EXPECT_TRUE(v1->Verify(digest20.data(), 20, sig.begin(), 64));
  EXPECT_TRUE(v1->SetPublicKey(pub.data(), 32));
  EXPECT_TRUE(v1->GetPublicKey().empty());
}

TEST(SyncSecret, GeneratesNewKeysOfEachKind) {
  struct Case {
    qstring (*make)();
    char letter;
    int generation;
    uint32_t type;
  } cases[] = {
      {SyncSecret::GenerateV3, 'D', 3, kSecretReadWrite},
      {SyncSecret::GenerateMaster, 'M', 3, kSecretReadWrite},
      {SyncSecret::GenerateV2, 'A', 2, kSecretReadWrite},
      {SyncSecret::GenerateInvitation, 'C', 2, kSecretInvitation},
  };
  for (const Case& c : cases) {
    // Two calls must differ, and each text is one letter plus 32 Base32 characters, which is 33
    // characters for a 20-byte body.
    std::string one(c.make()), two(c.make());
    ASSERT_EQ(one.size(), 33u);
    EXPECT_EQ(one[0], c.letter);
    EXPECT_NE(one, two);
    auto s = parse(one);
    ASSERT_TRUE(s) << one[0];
    EXPECT_EQ(generation(*s), c.generation);
    EXPECT_EQ(s->GetType(), c.type);
    EXPECT_EQ(s->IsMasterKey(), c.letter == 'M');
  }
}
