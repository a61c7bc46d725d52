// What the file index tests share: a device id for this process, the key
// family of one encrypted folder (read-write "D", read-only "E", encrypted
// "F"), entries in each kind and shape, the bencoded bytes of a value, and
// encrypted names sealed by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/aes.h"
#include "files/SyncFileEntry.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "tests/common/bencoded.h"

namespace entry_test {

constexpr const char* kRoot = "/data/f";

// Sets this device's id (20 bytes of `fill`) for the life of the object.
class ThisDevice {
 public:
  explicit ThisDevice(uint8_t fill = 0xD1) {
    memset(id_, fill, sizeof id_);
    foundation_settings::set_peer_id(id_);
  }
  ~ThisDevice() {
    uint8_t zero[20] = {};
    foundation_settings::set_peer_id(zero);
  }
  const uint8_t* id() const { return id_; }

 private:
  uint8_t id_[20];
};

struct KeyFamily {
  std::shared_ptr<FolderKey> rw, ro, enc;
};

// The three keys of one third-generation folder.
inline KeyFamily v3_family(uint8_t seed = 5) {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 11 + seed);
  KeyFamily f;
  f.rw = CreateUnmanagedFolderKey(("D" + std::string(base32_encode(raw, 20))).c_str());
  auto secret = f.rw->GetSecret();
  f.ro = CreateUnmanagedFolderKey(secret->GetReadOnlyText().c_str());
  f.enc = CreateUnmanagedFolderKey(secret->GetEncryptedText().c_str());
  return f;
}

// A second-generation read-write key: entries travel in the plain form.
inline std::shared_ptr<FolderKey> v2_key() {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 7 + 3);
  return CreateUnmanagedFolderKey(("A" + std::string(base32_encode(raw, 20))).c_str());
}

inline PathVector path_of(std::initializer_list<const char*> names) {
  PathVector p;
  for (const char* n : names) p.tokens.emplace_back(n);
  return p;
}

inline BencEntity parsed(const std::string& bytes) {
  BencEntity v;
  v.parse(bytes.data(), bytes.data() + bytes.size());
  return v;
}

// A peer's entry dictionary {"main": {...}} in the plain form, as the fields
// are given; tests change keys of it to make the cases they need.
struct PlainEntry {
  std::vector<std::string> path = {"docs", "a.txt"};
  int type = SyncFileEntry::kFile;
  int state = SyncFileEntry::kCreated;
  int64_t time = 1700000000;
  int64_t mtime = 1690000000;
  int64_t size = 70000;
  int pieces = 2;
  int64_t otime = 7;
  uint32_t perm = 420;
  uint8_t owner = 0xAB;            // the owner's id: 20 bytes of this value
  uint8_t hash = 0x5C;             // the content hash: 20 bytes of this value
  std::string content_hash = "";   // 20 bytes: the content hash instead
  std::string link = "../target";  // a link's target

  BencEntity Dict() const {
    BencEntity outer;
    outer.init_dict();
    BencEntity* m = outer.set_dict("main");
    BencEntity* p = m->set_list("path");
    for (const std::string& n : path) p->list_append_string(n.c_str());
    m->set_int("state", state);
    m->set_int64("time", time);
    m->set_int("type", type);
    if (otime) m->set_int64("otime", otime);
    uint8_t id[20];
    memset(id, owner, sizeof id);
    m->set_string("owner", id, 20);
    if (type == SyncFileEntry::kFile || type == SyncFileEntry::kStream) {
      if (type == SyncFileEntry::kFile) m->set_int64("mtime", mtime);
      m->set_int64("size", size);
      if (size) {
        uint8_t h[20];
        memset(h, hash, sizeof h);
        if (content_hash.size() == sizeof h) memcpy(h, content_hash.data(), sizeof h);
        m->set_string("hash", h, 20);
        m->set_int("npieces", pieces);
      }
    }
    if (type == SyncFileEntry::kSymlink) m->set_string("link", link.c_str());
    if (type != SyncFileEntry::kStream && type != SyncFileEntry::kSymlink) m->set_int64("perm", perm);
    return outer;
  }
};

// The signed wrapper {"main", "sig", "have"} and the entry dictionary alone,
// bencoded, in the plain or the encrypted form.
inline std::string signed_form(const SyncFileEntry& e, bool encrypt, const FolderKey& key) {
  BencEntity outer;
  outer.init_dict();
  e.SerializeSigned(outer, encrypt, key);
  return bencoded(outer);
}
inline std::string main_form(const SyncFileEntry& e, bool encrypt, const FolderKey& key) {
  BencEntity main;
  main.init_dict();
  e.Serialize(main, encrypt, key);
  return bencoded(main);
}

// One entry of each kind: file, folder, symlink, empty file, stream, deleted.
inline const std::vector<PlainEntry>& entry_kinds() {
  static const std::vector<PlainEntry> kinds = {
      {},
      {.path = {"docs"}, .type = SyncFileEntry::kFolder, .perm = 493},
      {.path = {"docs", "l"}, .type = SyncFileEntry::kSymlink, .otime = 0},
      {.type = SyncFileEntry::kFile, .size = 0},
      {.path = {"docs", "a.txt", "com.x"}, .type = SyncFileEntry::kStream, .size = 9, .pieces = 1},
      {.state = SyncFileEntry::kDeleted, .otime = 0},
  };
  return kinds;
}

// The encrypted text of a first path component of any bytes, sealed by hand
// under a fixed IV prefix (a name holding a zero byte cannot be made by
// EncryptName).
inline std::string first_component_of_bytes(const std::string& bytes, const uint8_t key[16]) {
  Vector<uint8_t> data, iv;
  data.append(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()));
  AesPad(data);
  uint8_t prefix[16] = {9, 8, 7, 6, 5, 4, 3, 2};
  iv.append(prefix, 16);
  EXPECT_TRUE(AesCbcEncryptBuffer(data, key, iv));
  Vector<uint8_t> text;
  text.append(prefix, 8);
  text.append(data.begin(), data.size());
  return std::string(base32_encode(text));
}

// The entry a device holding `key` reads from the dictionary.
inline std::unique_ptr<SyncFileEntry> read_entry(const FolderKey& key, const BencEntity& dict) {
  auto e = std::make_unique<SyncFileEntry>();
  e->ReadBenc(key, dict, false);
  return e;
}

}  // namespace entry_test
