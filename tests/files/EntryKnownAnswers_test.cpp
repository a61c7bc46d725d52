// Known answers for what devices must derive alike: encrypted names, the hash
// name, the sealed part "epart" and the info hash under each key generation.
// Round trips cannot catch a change of format (both sides change together);
// these values were computed apart from the code, from the written rules, by
// this script (python3 with hashlib, the Keccak reference of tests/foundation
// and the openssl command line for AES-128-CBC; run from the repository root):
//
//   import base64, contextlib, hashlib, importlib.util, io, subprocess
//   spec = importlib.util.spec_from_file_location('kr', 'tests/foundation/keccak_reference.py')
//   kr = importlib.util.module_from_spec(spec)
//   with contextlib.redirect_stdout(io.StringIO()): spec.loader.exec_module(kr)
//   def b32(b): return base64.b32encode(b).decode().rstrip('=')
//   def aes_cbc(key, iv, data):  # PKCS#7 padding, as openssl enc pads by default
//       return subprocess.run(['openssl', 'enc', '-aes-128-cbc', '-K', key.hex(), '-iv', iv.hex()],
//                             input=data, capture_output=True, check=True).stdout
//   def benc(v):
//       if isinstance(v, int): return b'i%de' % v
//       if isinstance(v, bytes): return b'%d:' % len(v) + v
//       return b'd' + b''.join(benc(k) + benc(v[k]) for k in sorted(v)) + b'e'
//   def enc_path(names, key):  # first name: IV prefix = SHA-1(name + key)[:8]
//       out, iv = [], None
//       for n in names:
//           prefix = b''
//           if iv is None:
//               prefix = hashlib.sha1(n + key).digest()[:8]
//               iv = prefix + bytes(8)
//           c = aes_cbc(key, iv, n)
//           iv = c[-16:]
//           out.append(b32(prefix + c).encode())
//       return out
//   def seal(inner, time, key):  # prefix = SHA-1(inner + le32(time) + key)[:8]
//       plain = benc(inner)
//       prefix = hashlib.sha1(plain + (time & 0xFFFFFFFF).to_bytes(4, 'little') + key).digest()[:8]
//       return prefix + aes_cbc(key, prefix + bytes(8), plain)
//   def info_hash(ident, names, tail):
//       return hashlib.sha1(ident + b'\0'.join(names) + tail).hexdigest().upper()
//   ro3 = bytes((i * 7 + 1) & 0xFF for i in range(36))  # "E" key: read-only bytes
//   ro2 = bytes((i * 5 + 2) & 0xFF for i in range(20))  # "B" key
//   rw1 = bytes((i * 3 + 9) & 0xFF for i in range(20))  # "R" key
//   print('E' + b32(ro3), 'B' + b32(ro2), 'R' + b32(rw1))
//   id3, content = kr.keccak256(ro3[:20])[:20], ro3[20:]  # share ids; content key
//   id2, id1 = hashlib.sha1(ro2).digest(), hashlib.sha256(rw1).digest()
//   path, h = [b'docs', b'a.txt'], bytes([0x5C]) * 20
//   T, M, owner = 1700000000, 1690000000, bytes([0xAB]) * 20
//   print(hashlib.sha1(b'docs\0a.txt\0').hexdigest().upper())
//   names = enc_path(path, content); print(names)
//   print(seal({b'type': 1, b'mtime': M, b'perm': 420}, T, content).hex().upper())
//   print(info_hash(id3, names, h))
//   folder = enc_path([b'docs'], content)
//   print(seal({b'type': 2, b'perm': 493, b'owner': owner}, T, content).hex().upper())
//   print(info_hash(id3, folder, b'\x02'))
//   print(info_hash(id2, path, h), info_hash(id1, path, h))
#include <gtest/gtest.h>

#include <string>

#include "files/SyncFileEntry.h"
#include "foundation/codecs.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

namespace {

const char* const kV3ReadOnly = "EAEEA6FQ5EQVTEOKAI5HFKXDDNJYXQ74GRWKJXIVJWC335ROM2PNOD2HP6Y";
const char* const kV2ReadOnly = "BAIDQYEIWDMQCKKRPGQ4T4Q2IJVJFOXDB";
const char* const kV1ReadOnly = "RBEGA6EQVDANR4IJEE4VC2MBTGY4TYP2C";

std::string hex20(const uint8_t* p) { return std::string(hex_encode(p, 20)); }

// The entry's encrypted form: its "path" texts and its "epart" in hex.
struct Sealed {
  std::vector<std::string> path;
  std::string epart;
};
Sealed sealed_form(const SyncFileEntry& e, const FolderKey& key) {
  BencEntity d = parsed(main_form(e, true, key));
  Sealed out;
  BencEntity* path = d.get_list("path");
  for (int64_t i = 0; path && i < path->list_size(); i++) out.path.emplace_back(path->list_get_string(i));
  size_t n = 0;
  const char* part = d.get_bytes("epart", &n);
  if (part) out.epart = std::string(hex_encode(part, n));
  return out;
}

}  // namespace

TEST(EntryKnownAnswers, EncryptedNamesSealedPartsAndInfoHashes) {
  ThisDevice me;
  auto v3 = CreateUnmanagedFolderKey(kV3ReadOnly);
  ASSERT_TRUE(v3 && v3->CanEncrypt());

  // A file of 70,000 bytes in "docs" (the fields of PlainEntry).
  auto file = read_entry(*v3, PlainEntry{}.Dict());
  ASSERT_EQ(file->GetState(), SyncFileEntry::kCreated);
  EXPECT_EQ(std::string(file->GetHashName()), "E286D6B919C9B20BA3B94B0351D8F870EFAA92A7");
  Sealed f = sealed_form(*file, *v3);
  EXPECT_EQ(f.path,
            (std::vector<std::string>{"6QHFWFCNES3GIR5F2CGR2IEPQE4UZMBEKY4LB3Q", "W7V4FGKP3Y4AQBYRNY64RAFCDM"}));
  EXPECT_EQ(f.epart,
            "FF2CDCDC354DE75CC726894E25E1AF9E5897C4ED06EE48A9DB67A8FBCB91C6E3"
            "49ABF6A16489F65C87FDECFDB3C54C0E2F5E7D5AD923C95C");
  EXPECT_EQ(hex20(file->GetInfoHash()), "99942B336D059501830A6940109763F82938B1C3");

  // A folder without an owner time: its owner travels sealed.
  auto folder =
      read_entry(*v3, PlainEntry{.path = {"docs"}, .type = SyncFileEntry::kFolder, .otime = 0, .perm = 493}.Dict());
  ASSERT_EQ(folder->GetState(), SyncFileEntry::kCreated);
  Sealed d = sealed_form(*folder, *v3);
  EXPECT_EQ(d.path, (std::vector<std::string>{"6QHFWFCNES3GIR5F2CGR2IEPQE4UZMBEKY4LB3Q"}));
  EXPECT_EQ(d.epart,
            "F613DBC3A975556AC80C4D24753CB409BA8CD1427AB9D14F8990061D3315B10B"
            "9759FFF01B75E9F397B845CF5D540DE13A31B0F601F0DFEF69B5CED05856588DEC4F0441DF2077C7");
  EXPECT_EQ(hex20(folder->GetInfoHash()), "E6556942BC093F0455E80F44D3DC7DE4B312EE85");

  // The sealed form read back by the same key gives the same entry.
  auto back = read_entry(*v3, parsed(signed_form(*file, true, *v3)));
  EXPECT_EQ(back->GetLogicalPath(), "docs/a.txt");
  EXPECT_EQ(hex20(back->GetInfoHash()), hex20(file->GetInfoHash()));

  // Older generations hash the plain names under their own share ids.
  struct Generation {
    const char* key;
    const char* info_hash;
  } generations[] = {
      {kV2ReadOnly, "4F9DEC7B927EA09549B9930D3968CBF0DEAED253"},
      {kV1ReadOnly, "8BD75491A2881ABA98EB42FA0F7BFAF2F5973573"},
  };
  for (const Generation& g : generations) {
    auto key = CreateUnmanagedFolderKey(g.key);
    ASSERT_TRUE(key) << g.key;
    auto e = read_entry(*key, PlainEntry{}.Dict());
    ASSERT_EQ(e->GetState(), SyncFileEntry::kCreated) << g.key;
    EXPECT_EQ(hex20(e->GetInfoHash()), g.info_hash) << g.key;
  }
}
