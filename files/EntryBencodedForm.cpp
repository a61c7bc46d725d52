// The bencoded form of a file entry: what peers exchange in merges, what the
// folder key signs and what the entry tree hashes. Encrypted folders use the
// encrypted form: names encrypted, and the fields that tell what an object is
// (type, times, link, permissions, and the owner of unsigned versions) sealed
// in "epart", which only devices holding the content key open; the others keep
// it verbatim and pass it on. The same version always encrypts to the same
// bytes, so hashes and signatures agree on every device.
//
// Peer input is checked before use: path components, lengths of fixed-size
// values and bitfields, and the piece count against the size.
#include <cstring>

#include "crypto/aes.h"
#include "files/EntryKeys.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "transfer/SyncFileInfo.h"

namespace {

constexpr uint32_t kLogFiles = 0x2;
constexpr size_t kIvPrefix = 8;

bool is_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i]) return false;
  return true;
}

// Dictionary writes that replace what the key held (extra fields included).
void put(BencEntity& d, const char* key, BencEntity& value) {
  d.erase(key);
  d.insert(key, value);
}
void put_int(BencEntity& d, const char* key, int64_t v) {
  d.erase(key);
  d.set_int64(key, v);
}
void put_int32(BencEntity& d, const char* key, int32_t v) {
  d.erase(key);
  d.set_int(key, v);
}
void put_bytes(BencEntity& d, const char* key, const void* bytes, size_t n) {
  d.erase(key);
  d.set_string(key, bytes, static_cast<int64_t>(n));
}

CharBuffer bencoded(const BencEntity& v) {
  CharBuffer out;
  v.serialize_to(out);
  return out;
}

// A name as a peer may send it: not empty, ".", "..", no "/" or zero byte,
// at most kMaxComponentLength bytes.
bool valid_component(const char* p, size_t n) {
  if (!p || n == 0 || n > SyncFileEntry::kMaxComponentLength) return false;
  if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  return !memchr(p, '/', n) && !memchr(p, 0, n);
}

// ".sync", the name of the folder's control folder at the top level.
bool is_control_folder(const char* p, size_t n) { return n == 5 && memcmp(p, ".sync", 5) == 0; }

// Reads of one dictionary that remember which keys were read, so that the
// keys nobody read can be kept as the entry's extra fields.
class KeyReader {
 public:
  explicit KeyReader(const BencEntity* dict) : dict_(dict && dict->is_dict() ? dict : nullptr) {}

  const BencEntity* take(const char* key) {
    if (!dict_) return nullptr;
    read_.push_back(key);
    return dict_->find(key);
  }
  int64_t i64(const char* key, int64_t def) {
    const BencEntity* e = take(key);
    return e && e->is_int() ? e->as_int64() : def;
  }
  int32_t i32(const char* key, int32_t def) {
    const BencEntity* e = take(key);
    return e && e->is_int() ? e->as_int() : def;
  }
  // A byte string's bytes; null for another type.
  const char* bytes(const char* key, size_t* n) {
    const BencEntity* e = take(key);
    *n = 0;
    return e && e->is_string() ? e->get_bytes(n) : nullptr;
  }
  // A byte string of exactly `size` bytes, else null.
  const uint8_t* exact(const char* key, size_t size) {
    size_t n = 0;
    const char* p = bytes(key, &n);
    return p && n == size ? reinterpret_cast<const uint8_t*>(p) : nullptr;
  }
  // The keys not read, as a bencoded dictionary; false when there are none.
  bool leftovers(Vector<uint8_t>& out) const {
    if (!dict_) return false;
    BencEntity rest;
    rest.init_dict();
    for (const auto& p : *dict_->dict_items()) {
      bool was_read = false;
      for (const char* k : read_)
        if (strlen(k) == p.first.length() && memcmp(k, p.first.bytes(), p.first.length()) == 0)
          was_read = true;
      if (was_read) continue;
      BencEntity copy(p.second);
      rest.insert_key(p.first.bytes(), p.first.length(), copy);
    }
    if (rest.dict_items()->empty()) return false;
    CharBuffer b = bencoded(rest);
    out.clear();
    out.append(reinterpret_cast<const uint8_t*>(b.begin()), b.size());
    return true;
  }

 private:
  const BencEntity* dict_;
  std::vector<const char*> read_;
};

int64_t outer_int(const BencEntity& outer, const char* key, int64_t def) {
  const BencEntity* e = outer.find(key);
  return e && e->is_int() ? e->as_int64() : def;
}

const char* outer_bytes(const BencEntity& outer, const char* key, size_t* n) {
  const BencEntity* e = outer.find(key);
  *n = 0;
  return e && e->is_string() ? e->get_bytes(n) : nullptr;
}

// "epart": an IV prefix (SHA-1 of the sealed dictionary, the low 32 bits of
// the time and the key, first 8 bytes) and the AES-128-CBC cipher text of the
// padded dictionary under that prefix followed by 8 zero bytes.
bool seal(const CharBuffer& plain, int64_t time, const uint8_t key[16], Vector<uint8_t>& out) {
  SHA1Hasher sha;
  sha.update(plain.begin(), static_cast<size_t>(plain.size()));
  uint32_t t = static_cast<uint32_t>(time);
  uint8_t le[4] = {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)};
  sha.update(le, 4);
  sha.update(key, 16);
  const uint8_t* digest = sha.finish();
  Vector<uint8_t> iv;
  iv.append(digest, kIvPrefix);
  uint8_t zeros[kIvPrefix] = {};
  iv.append(zeros, kIvPrefix);
  Vector<uint8_t> data;
  data.append(reinterpret_cast<const uint8_t*>(plain.begin()), plain.size());
  AesPad(data);
  out.clear();
  out.append(digest, kIvPrefix);
  if (!AesCbcEncryptBuffer(data, key, iv)) return false;
  out.append(data.begin(), data.size());
  return true;
}

bool unseal(const uint8_t* part, size_t n, const uint8_t key[16], BencEntity& inner) {
  if (n <= kIvPrefix || (n - kIvPrefix) % 16 != 0) return false;
  Vector<uint8_t> iv;
  iv.append(part, kIvPrefix);
  uint8_t zeros[kIvPrefix] = {};
  iv.append(zeros, kIvPrefix);
  Vector<uint8_t> data;
  data.append(part + kIvPrefix, static_cast<int64_t>(n - kIvPrefix));
  if (!AesCbcDecrypt(data, key, iv) || !AesUnpad(data) || data.empty()) return false;
  const char* b = reinterpret_cast<const char*>(data.begin());
  return inner.parse(b, b + data.size()) == b + data.size() && inner.is_dict();
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

void SyncFileEntry::WriteBenc(BencEntity& dict, bool encrypt, const SyncSecret* secret) const {
  if (!dict.is_dict()) dict.init_dict();
  uint8_t key[16] = {};
  bool enc = encrypt && secret && EntryContentKey(*secret, key);
  if (encrypt && !enc) assert_failed(__FILE__, __LINE__);

  BencEntity inner;
  inner.init_dict();
  BencEntity& body = enc ? inner : dict;
  if (extra_fields_ && !extra_fields_->empty()) {
    BencEntity extra;
    const char* b = reinterpret_cast<const char*>(extra_fields_->begin());
    if (extra.parse(b, b + extra_fields_->size()) && extra.is_dict()) {
      for (auto& p : *extra.dict_items()) {
        body.dict_items()->erase(BencArray<char>::view(p.first.bytes(), p.first.length()));
        body.insert_key(p.first.bytes(), p.first.length(), p.second);
      }
    }
  }

  BencEntity path;
  path.init_list();
  std::vector<qstring> names;
  if (!CollectComponents(names)) assert_failed(__FILE__, __LINE__);
  Vector<uint8_t> iv;
  for (const qstring& n : names) {
    if (enc) {
      qstring e = EncryptName(n, key, iv);
      path.list_append_string(e.data(), static_cast<int64_t>(e.size()));
    } else {
      path.list_append_string(n.data(), static_cast<int64_t>(n.size()));
    }
  }
  put(dict, "path", path);
  put_int(dict, "state", GetState());
  put_int(dict, "time", time_);
  if (otime_ != 0) put_int(dict, "otime", otime_);
  if (!is_zero(owner_, kHashSize) && (!enc || otime_ != 0)) put_bytes(dict, "owner", owner_, kHashSize);
  if (!is_zero(user_, kUserSize)) put_bytes(dict, "user", user_, kUserSize);

  const int type = GetType();
  const bool file_like = type == kFile || type == kEmpty;
  const bool has_size = file_like || type == kStream;
  const int written_type = type == kEmpty ? kFile : type;
  if (!enc) {
    put_int(dict, "type", written_type);
    if (has_size) {
      if (type != kStream && !encrypted_part_) put_int(dict, "mtime", mtime_);
      put_int(dict, "size", static_cast<int64_t>(size_));
      if (size_ != 0) {
        put_bytes(dict, "hash", file_hash_, kHashSize);
        put_int32(dict, "npieces", static_cast<int32_t>(piece_count_));
      }
    }
    if (type != kStream) {
      if (type == kSymlink)
        put_bytes(dict, "link", link_content_.data(), link_content_.size());
      else
        put_int(dict, "perm", perm_);
    }
    if (encrypted_part_)
      put_bytes(dict, "epart", encrypted_part_->begin(), static_cast<size_t>(encrypted_part_->size()));
    return;
  }

  put_int(inner, "type", written_type);
  if (has_size) {
    if (type != kStream) put_int(inner, "mtime", mtime_);
    put_int(dict, "size", static_cast<int64_t>(size_));
    if (size_ != 0) {
      put_bytes(dict, "hash", file_hash_, kHashSize);
      put_int32(dict, "npieces", static_cast<int32_t>(piece_count_));
    }
  }
  if (type == kSymlink)
    put_bytes(inner, "link", link_content_.data(), link_content_.size());
  else
    put_int(inner, "perm", perm_);
  // An unsigned version's owner is part of what only key holders may read.
  if (otime_ == 0) put_bytes(inner, "owner", owner_, kHashSize);
  put_int(dict, "type", type == kFile || type == kFolder || type == kStream ? type : kFile);
  if (type != kStream) put_int(dict, "perm", 420);
  if (type == kSymlink) put_int(dict, "size", 0);
  Vector<uint8_t> part;
  if (seal(bencoded(inner), time_, key, part))
    put_bytes(dict, "epart", part.begin(), static_cast<size_t>(part.size()));
  else
    assert_failed(__FILE__, __LINE__);
  memset(key, 0, sizeof key);
}

void SyncFileEntry::Serialize(BencEntity& dict, bool encrypt, const FolderKey& key) const {
  if (!encrypt) {
    WriteBenc(dict, false, nullptr);
    return;
  }
  std::shared_ptr<SyncSecret> secret = key.GetSecret();
  WriteBenc(dict, true, secret.get());
}

void SyncFileEntry::SerializeSigned(BencEntity& outer, bool encrypt, const FolderKey& key) const {
  if (!outer.is_dict()) outer.init_dict();
  BencEntity main;
  main.init_dict();
  Serialize(main, encrypt, key);
  put(outer, "main", main);
  if (!is_zero(signature_, kSignatureSize)) put_bytes(outer, "sig", signature_, kSignatureSize);
  if (have_count_ != 0) put_int(outer, "have", static_cast<int64_t>(have_count_));
}

void SyncFileEntry::GetEntryHash(uint8_t out[kHashSize]) const {
  BencEntity d;
  d.init_dict();
  WriteBenc(d, false, nullptr);
  CharBuffer b = bencoded(d);
  SHA1Hasher sha;
  sha.update(b.begin(), static_cast<size_t>(b.size()));
  memcpy(out, sha.finish(), kHashSize);
}

void SyncFileEntry::GetEncryptedEntryHash(const SyncSecret& secret, uint8_t out[kHashSize]) const {
  BencEntity d;
  d.init_dict();
  WriteBenc(d, true, &secret);
  CharBuffer b = bencoded(d);
  SHA1Hasher sha;
  sha.update(b.begin(), static_cast<size_t>(b.size()));
  memcpy(out, sha.finish(), kHashSize);
}

// ---------------------------------------------------------------------------
// Reading

bool SyncFileEntry::ReadBencPath(const BencEntity& list, bool decrypt, const uint8_t* key) {
  auto bad = [](const char* what) {
    log_info(kLogFiles, "SyncFileEntry: Got file with bad path component: %s", what);
    return false;
  };
  const BencList* items = list.list_items();
  if (!items || items->empty()) return bad("");
  if (items->size() > kMaxPathDepth) return bad("(path too deep)");
  auto path = std::make_unique<PathVector>();
  Vector<uint8_t> iv;
  Vector<uint8_t> plain;
  for (const BencEntity& item : *items) {
    size_t n = 0;
    const char* p = item.get_bytes(&n);
    if (!p) return bad("(not a string)");
    if (decrypt) {
      if (!DecryptName(p, n, key, iv, plain)) return bad(qstring(p, n).c_str());
      p = reinterpret_cast<const char*>(plain.begin());
      n = static_cast<size_t>(plain.size());
    }
    if (!valid_component(p, n)) return bad(qstring(p, n).c_str());
    // The folder's own control folder is never a peer's to write into.
    if (path->tokens.empty() && is_control_folder(p, n)) return bad(".sync");
    path->tokens.emplace_back(p, n);
  }
  path_ = std::move(path);
  return true;
}

void SyncFileEntry::ReadBenc(const FolderKey& key, const BencEntity& outer, bool read_selection) {
  SetState(kInvalid);
  const BencEntity* main_dict = outer.is_dict() ? outer.find("main") : nullptr;
  if (!main_dict || !main_dict->is_dict()) {
    log_info(kLogFiles, "SyncFileEntry: got dictionary without main part");
    return;
  }
  KeyReader m(main_dict);
  const BencEntity* path = m.take("path");
  if (!path || !path->is_list()) {
    log_info(kLogFiles, "SyncFileEntry: got dictionary without path list");
    return;
  }

  bool decrypt = false;
  uint8_t key16[16] = {};
  size_t part_length = 0;
  const uint8_t* part = nullptr;
  encrypted_part_.reset();
  if (const BencEntity* epart = m.take("epart")) {
    part = reinterpret_cast<const uint8_t*>(epart->get_bytes(&part_length));
    if (!part || part_length <= kIvPrefix) {
      log_info(kLogFiles, "SyncFileEntry: got dictionary with bad encrypted part");
      return;
    }
    std::shared_ptr<SyncSecret> secret =
        EntryKeyCanDecrypt(key) ? key.GetSecret() : std::shared_ptr<SyncSecret>();
    if (secret && EntryContentKey(*secret, key16)) {
      decrypt = true;
    } else {
      encrypted_part_ = std::make_unique<Vector<uint8_t>>();
      encrypted_part_->append(part, static_cast<int64_t>(part_length));
    }
  }

  struct Wipe {
    uint8_t* k;
    ~Wipe() { memset(k, 0, 16); }
  } wipe{key16};

  if (!ReadBencPath(*path, decrypt, key16)) return;
  name_on_disk_.reset();
  const qstring& last = path_->tokens.back();
  qstring shortened = ShortenFileName(last.c_str());
  if (shortened != last) name_on_disk_ = std::make_unique<qstring>(shortened);

  time_ = m.i64("time", -1);

  BencEntity inner_dict;
  if (decrypt && !unseal(part, part_length, key16, inner_dict)) {
    assert_failed(__FILE__, __LINE__);
    log_info(kLogFiles, "SyncFileEntry: failed to decrypt encrypted entry");
    return;
  }
  KeyReader in(decrypt ? &inner_dict : nullptr);
  KeyReader& sealed = decrypt ? in : m;

  int type = static_cast<int>(decrypt ? in.i64("type", 0) : m.i64("type", 0));
  m.take("type");
  SetType(type);
  type = GetType();
  // The form carries an empty file as a file of size 0; a 4 is read the same
  // way, so that what is kept of it is what the writer will send again.
  if (type == kEmpty) {
    SetType(kFile);
    type = kFile;
  }

  otime_ = m.i64("otime", 0);
  const uint8_t* owner = m.exact("owner", kHashSize);
  if (!owner && decrypt) owner = in.exact("owner", kHashSize);
  if (owner) {
    memcpy(owner_, owner, kHashSize);
  } else if (otime_ != 0) {
    log_info(kLogFiles, "SyncFileEntry: got dictionary without file owner");
    return;
  } else {
    memset(owner_, 0, kHashSize);
  }

  if (!encrypted_part_) {
    if (type == kFile || type == kEmpty) {
      mtime_ = sealed.i64("mtime", -1);
    } else {
      mtime_ = outer_int(outer, "mtime", -1);
      if (mtime_ == -1 && type != kStream) mtime_ = seconds_clock();
    }
  } else {
    mtime_ = time_;
  }
  if (time_ == -1 || (mtime_ == -1 && type != kStream)) {
    log_info(kLogFiles, "SyncFileEntry: got dictionary with bad time %d %d", time_, mtime_);
    return;
  }

  const uint8_t* user = m.exact("user", kUserSize);
  if (user)
    memcpy(user_, user, kUserSize);
  else
    memset(user_, 0, kUserSize);

  SetState(static_cast<int>(m.i64("state", 0) & 0xF));

  size_ = 0;
  piece_count_ = 0;
  switch (type) {
    case kFolder:
      perm_ = static_cast<uint32_t>(sealed.i64("perm", 0));
      break;
    case kSymlink: {
      size_t n = 0;
      const char* link = sealed.bytes("link", &n);
      m.take("perm");
      m.take("size");
      link_content_ = link ? qstring(link, n) : qstring();
      if (link_content_.empty()) {
        log_info(kLogFiles, "SyncFileEntry: got dictionary with bad symlink content");
        SetState(kInvalid);
        return;
      }
      break;
    }
    case kFile:
    case kStream: {
      size_ = static_cast<uint64_t>(m.i64("size", 0));
      piece_count_ = static_cast<uint32_t>(m.i32("npieces", 0));
      // The encrypted form seals a stream's permissions too: read back, they
      // are written back as they came.
      if (type == kFile || decrypt) perm_ = static_cast<uint32_t>(sealed.i64("perm", 0));
      if (size_ != 0) {
        size_t n = 0;
        const char* hash = m.bytes("hash", &n);
        if (!hash || n != kHashSize) {
          log_info(kLogFiles, "SyncFileEntry: got dictionary with bad hash value %0x08X %d",
                   reinterpret_cast<uintptr_t>(hash), hash ? static_cast<int>(n) : -1);
          SetState(kInvalid);
          return;
        }
        memcpy(file_hash_, hash, kHashSize);
      } else if (type != kStream) {
        SetType(kEmpty);
        type = kEmpty;
      }
      break;
    }
    default:
      break;
  }
  // Every piece holds at least one byte, so a count above the size is no
  // description of any content (and would size bitfields from a claim).
  if ((size_ == 0) != (piece_count_ == 0) || piece_count_ > size_) {
    assert_failed(__FILE__, __LINE__);
    log_info(kLogFiles, "SyncFileEntry: failed to parse size=%Lu and npieces=%d", size_,
             static_cast<int32_t>(piece_count_));
    SetState(kInvalid);
    return;
  }

  size_t n = 0;
  const char* sig = outer_bytes(outer, "sig", &n);
  if (sig && n == kSignatureSize) memcpy(signature_, sig, kSignatureSize);
  SetHaveCount(static_cast<uint64_t>(outer_int(outer, "have", 0)));
  have_bitfield_.free();
  if (const char* pieces = outer_bytes(outer, "pieces", &n)) {
    size_t want = static_cast<size_t>((piece_count_ + 31) / 32 * 4);
    if (n != want) assert_failed(__FILE__, __LINE__);
    if (want) {
      // Sized by the piece count; the given bytes are read only as far as
      // they go.
      uint8_t* out = have_bitfield_.append_uninit(static_cast<int64_t>(want));
      size_t copy = n < want ? n : want;
      memcpy(out, pieces, copy);
      memset(out + copy, 0, want - copy);
    }
  }
  SetFlag(kInvalidated, outer_int(outer, "invalidated", 0) != 0);
  PlaceholderVersionInfo pvi = PlaceholderVersionInfo::FromDict(outer);
  if (!PlaceholderVersionInfo::Validate(pvi, true)) SetDirty();
  pvi_ = pvi;
  SetFlag(kSelectedForDl, read_selection ? outer_int(outer, "selected_for_download", 0) != 0 : true);
  SetFlag(kIgnored, outer_int(outer, "ignored", 0) != 0);
  SetFlag(kFsError, outer_int(outer, "fs_error", 0) != 0);

  CalcInfoHash(key);

  const char* on_disk = outer_bytes(outer, "conflict_name", &n);
  if (!on_disk || n == 0) on_disk = outer_bytes(outer, "real_path", &n);
  if (on_disk && n > 0) {
    // It names the object on disk: the same rule as any path component.
    if (valid_component(on_disk, n) && !(path_->tokens.size() == 1 && is_control_folder(on_disk, n)))
      name_on_disk_ = std::make_unique<qstring>(on_disk, n);
    else
      log_info(kLogFiles, "SyncFileEntry: Got file with bad path component: %s",
               qstring(on_disk, n).c_str());
  }

  auto extra = std::make_unique<Vector<uint8_t>>();
  if (sealed.leftovers(*extra)) {
    assert_failed(__FILE__, __LINE__);
    extra_fields_ = std::move(extra);
  } else {
    extra_fields_.reset();
  }
}
