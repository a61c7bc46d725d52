// The info hash of a file entry (the identity of this version of this object
// in this folder, under which its content travels) and the encryption of path
// components that encrypted folders use for it, for their peers and for their
// encrypted tree. Encrypted names are deterministic, so every device holding
// the folder's key derives the same names and the same info hashes.
#include <atomic>
#include <cstring>

#include "crypto/aes.h"
#include "files/EntryKeys.h"
#include "files/SyncFileEntry.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"

namespace {

constexpr uint32_t kLogFiles = 0x2;
constexpr size_t kPrefix = 8;

}  // namespace

qstring SyncFileEntry::EncryptName(const qstring& name, const uint8_t key[16], Vector<uint8_t>& iv) {
  Vector<uint8_t> out;
  if (iv.empty()) {
    // The first component's IV comes from its own bytes, so equal names at
    // the top level encrypt alike and the rest of the path chains from them.
    SHA1Hasher sha;
    sha.update(name.data(), name.size());
    sha.update(key, 16);
    const uint8_t* digest = sha.finish();
    iv.clear();
    iv.append(digest, kPrefix);
    uint8_t zeros[kPrefix] = {};
    iv.append(zeros, kPrefix);
    out.append(digest, kPrefix);
  }
  Vector<uint8_t> cipher;
  cipher.append(reinterpret_cast<const uint8_t*>(name.data()), static_cast<int64_t>(name.size()));
  AesPad(cipher);
  if (!AesCbcEncryptBuffer(cipher, key, iv)) return qstring();
  out.append(cipher.begin(), cipher.size());
  return base32_encode(out);
}

bool SyncFileEntry::DecryptName(const char* text, size_t length, const uint8_t key[16], Vector<uint8_t>& iv,
                                Vector<uint8_t>& name) {
  name.clear();
  if (!text || memchr(text, 0, length)) return false;
  Vector<uint8_t> bytes = base32_decode(qstring(text, length).c_str());
  if (iv.empty()) {
    if (bytes.size() <= int64_t(kPrefix)) {
      assert_failed(__FILE__, __LINE__);
      return false;
    }
    iv.append(bytes.begin(), kPrefix);
    uint8_t zeros[kPrefix] = {};
    iv.append(zeros, kPrefix);
    bytes.erase_range(0, kPrefix);
  }
  // A text that is no whole number of blocks is no name of ours.
  if (bytes.size() == 0 || bytes.size() % 16 != 0) return false;
  if (!AesCbcDecrypt(bytes, key, iv) || !AesUnpad(bytes)) return false;
  // Nor is a text whose name holds a zero byte: cut there, it would name
  // another object than the one its sender meant.
  if (memchr(bytes.begin(), 0, static_cast<size_t>(bytes.size()))) return false;
  name = std::move(bytes);
  return true;
}

PathVector SyncFileEntry::GetEncryptedPathVector(const SyncSecret& secret) const {
  PathVector out;
  std::vector<qstring> names;
  uint8_t key[16];
  if (!CollectComponents(names)) {
    assert_failed(__FILE__, __LINE__);
    return out;
  }
  if (!EntryContentKey(secret, key)) {
    assert_failed(__FILE__, __LINE__);
    return out;
  }
  Vector<uint8_t> iv;
  for (const qstring& n : names) out.tokens.push_back(EncryptName(n, key, iv));
  memset(key, 0, sizeof key);
  return out;
}

namespace {

std::atomic<uint64_t> g_info_hash_generation{0};

}  // namespace

uint64_t SyncFileEntry::InfoHashGeneration() { return g_info_hash_generation.load(std::memory_order_relaxed); }

void SyncFileEntry::NoteInfoHashChange() { g_info_hash_generation.fetch_add(1, std::memory_order_relaxed); }

void SyncFileEntry::CalcInfoHash(const FolderKey& key) {
  bool encrypted = EntryKeyUsesEncryption(key);
  uint8_t content_key[16] = {};
  std::shared_ptr<SyncSecret> secret = encrypted && !encrypted_part_ ? key.GetSecret() : std::shared_ptr<SyncSecret>();
  if (encrypted && !encrypted_part_ && !(secret && EntryContentKey(*secret, content_key))) {
    log_debug(kLogFiles, "Won't try to calc info hash for entry \"%s\": secret can't encrypt", GetPath().c_str());
    return;
  }
  std::vector<qstring> names;
  CollectComponents(names);
  // An entry kept with its encrypted part already carries the encrypted names.
  if (encrypted && !encrypted_part_) {
    Vector<uint8_t> iv;
    for (qstring& n : names) n = EncryptName(n, content_key, iv);
    memset(content_key, 0, sizeof content_key);
  }

  SHA1Hasher sha;
  Vector<uint8_t> id = key.GetReadOnlyId();
  sha.update(id.begin(), static_cast<size_t>(id.size()));
  for (size_t i = 0; i < names.size(); i++) {
    if (i) sha.update("", 1);
    sha.update(names[i].data(), names[i].size());
  }
  uint8_t type = static_cast<uint8_t>(GetType());
  if (HasContent()) {
    sha.update(file_hash_, kHashSize);
  } else if (type == kSymlink) {
    sha.update(link_content_.data(), link_content_.size());
    sha.update(&type, 1);
  } else {
    sha.update(&type, 1);
  }
  memcpy(info_hash_, sha.finish(), kHashSize);
  NoteInfoHashChange();
}
