// The bencoded form of a file entry: what peers exchange in merges, what the
// folder key signs and what the entry tree hashes. Encrypted folders use the
// encrypted form: names encrypted, and the fields that tell what an object is
// (type, times, link, permissions, and the owner of unsigned versions) sealed
// in "epart", which only devices holding the content key open; the others keep
// it verbatim and pass it on. The same version always encrypts to the same
// bytes, so hashes and signatures agree on every device.
//
// Peer input is checked before use: path components, lengths of fixed-size
// values and bitfields, the range of every number, and the piece count
// against the size.
#include <cstdint>
#include <cstring>

#include "crypto/aes.h"
#include "files/EntryKeys.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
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
        if (strlen(k) == p.first.length() && memcmp(k, p.first.bytes(), p.first.length()) == 0) was_read = true;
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

// One read of the bencoded form: the outer dictionary, the readers of "main"
// and of the sealed dictionary, the content key while the read needs it, and
// where a refusal is reported.
struct SyncFileEntry::BencReading {
  BencReading(const BencEntity& outer_dict, const BencEntity* main_dict, qstring* refusal_out)
      : outer(outer_dict), m(main_dict), refusal(refusal_out) {}
  ~BencReading() { memset(key16, 0, sizeof key16); }
  BencReading(const BencReading&) = delete;
  BencReading& operator=(const BencReading&) = delete;

  // The reader of the fields the encrypted form seals.
  KeyReader& sealed() { return decrypt ? in : m; }
  // Logs the line, or hands it to the caller that asked for it; false.
  template <typename... A>
  bool Refuse(const char* fmt, const A&... args) {
    if (refusal)
      string_fmt(*refusal, fmt, args...);
    else
      log_info(kLogFiles, fmt, args...);
    return false;
  }
  // A value that its field cannot hold.
  bool OutOfRange(const char* field, int64_t value) {
    return Refuse("SyncFileEntry: got dictionary with %s out of range: %Ld", field, value);
  }

  const BencEntity& outer;
  KeyReader m;
  KeyReader in{nullptr};
  BencEntity inner_dict;
  bool decrypt = false;
  uint8_t key16[16] = {};
  const uint8_t* part = nullptr;
  size_t part_length = 0;
  qstring* refusal;
};

// "epart": opened with the content key where this device holds it, else kept
// verbatim to be passed on.
bool SyncFileEntry::ReadBencSealed(const FolderKey& key, BencReading& r) {
  encrypted_part_.reset();
  const BencEntity* epart = r.m.take("epart");
  if (!epart) return true;
  r.part = reinterpret_cast<const uint8_t*>(epart->get_bytes(&r.part_length));
  if (!r.part || r.part_length <= kIvPrefix) return r.Refuse("SyncFileEntry: got dictionary with bad encrypted part");
  std::shared_ptr<SyncSecret> secret = EntryKeyCanDecrypt(key) ? key.GetSecret() : std::shared_ptr<SyncSecret>();
  if (secret && EntryContentKey(*secret, r.key16)) {
    r.decrypt = true;
  } else {
    encrypted_part_ = std::make_unique<Vector<uint8_t>>();
    encrypted_part_->append(r.part, static_cast<int64_t>(r.part_length));
  }
  return true;
}

bool SyncFileEntry::ReadBencPath(const BencEntity& list, BencReading& r) {
  auto bad = [&r](const char* what) { return r.Refuse("SyncFileEntry: Got file with bad path component: %s", what); };
  const BencList* items = list.list_items();
  if (!items || items->empty()) return bad("");
  if (items->size() > kMaxPathDepth)
    return bad(string_fmt("(a path of %d levels)", static_cast<int>(items->size())).c_str());
  auto path = std::make_unique<PathVector>();
  Vector<uint8_t> iv;
  Vector<uint8_t> plain;
  for (const BencEntity& item : *items) {
    size_t n = 0;
    const char* p = item.get_bytes(&n);
    if (!p) return bad("(not a string)");
    if (r.decrypt) {
      if (!DecryptName(p, n, r.key16, iv, plain)) return bad(qstring(p, n).c_str());
      p = reinterpret_cast<const char*>(plain.begin());
      n = static_cast<size_t>(plain.size());
    }
    if (!valid_component(p, n)) return bad(qstring(p, n).c_str());
    // The folder's own control folder is never a peer's to write into.
    if (path->tokens.empty() && is_control_folder(p, n)) return bad(".sync");
    path->tokens.emplace_back(p, n);
  }
  path_ = std::move(path);
  // The name is kept on disk wherever the file system can hold it, so that
  // it is the same on every device.
  name_on_disk_.reset();
  const qstring& last = path_->tokens.back();
  qstring on_disk = FileSystemName(last.c_str());
  if (on_disk != last) name_on_disk_ = std::make_unique<qstring>(on_disk);
  return true;
}

// The version: time, type, owner and owner time, times on disk, user, state.
bool SyncFileEntry::ReadBencVersion(BencReading& r) {
  time_ = r.m.i64("time", -1);
  if (r.decrypt) {
    if (!unseal(r.part, r.part_length, r.key16, r.inner_dict)) {
      assert_failed(__FILE__, __LINE__);
      return r.Refuse("SyncFileEntry: failed to decrypt encrypted entry");
    }
    r.in = KeyReader(&r.inner_dict);
  }

  const int64_t type = r.sealed().i64("type", 0);
  r.m.take("type");
  if (type < kUnknown || type > kStream) return r.OutOfRange("type", type);
  // The form carries an empty file as a file of size 0; a 4 is read the same
  // way, so that what is kept of it is what the writer will send again.
  SetType(type == kEmpty ? kFile : static_cast<int>(type));

  otime_ = r.m.i64("otime", 0);
  if (otime_ < 0) return r.OutOfRange("otime", otime_);
  const uint8_t* owner = r.m.exact("owner", kHashSize);
  if (!owner && r.decrypt) owner = r.in.exact("owner", kHashSize);
  if (owner)
    memcpy(owner_, owner, kHashSize);
  else if (otime_ != 0)
    return r.Refuse("SyncFileEntry: got dictionary without file owner");
  else
    memset(owner_, 0, kHashSize);

  const int read_type = GetType();
  if (encrypted_part_) {
    mtime_ = time_;
  } else if (read_type == kFile) {
    mtime_ = r.sealed().i64("mtime", -1);
  } else {
    mtime_ = outer_int(r.outer, "mtime", -1);
    if (mtime_ == -1 && read_type != kStream) mtime_ = seconds_clock();
  }
  if (time_ < 0 || (mtime_ == -1 && read_type != kStream))
    return r.Refuse("SyncFileEntry: got dictionary with bad time %d %d", time_, mtime_);

  const uint8_t* user = r.m.exact("user", kUserSize);
  if (user)
    memcpy(user_, user, kUserSize);
  else
    memset(user_, 0, kUserSize);

  const int64_t state = r.m.i64("state", 0);
  if (state != kCreated && state != kDeleted) return r.OutOfRange("state", state);
  SetState(static_cast<int>(state));
  return true;
}

// What the version holds: permissions, link, size, pieces and content hash.
bool SyncFileEntry::ReadBencContent(BencReading& r) {
  size_ = 0;
  piece_count_ = 0;
  int64_t perm = perm_;
  const int type = GetType();
  switch (type) {
    case kFolder: perm = r.sealed().i64("perm", 0); break;
    case kSymlink: {
      size_t n = 0;
      const char* link = r.sealed().bytes("link", &n);
      r.m.take("perm");
      r.m.take("size");
      link_content_ = link ? qstring(link, n) : qstring();
      if (link_content_.empty()) return r.Refuse("SyncFileEntry: got dictionary with bad symlink content");
      break;
    }
    case kFile:
    case kStream: {
      const int64_t size = r.m.i64("size", 0);
      if (size < 0) return r.OutOfRange("size", size);
      const int64_t pieces = r.m.i64("npieces", 0);
      if (pieces < 0 || pieces > INT32_MAX) return r.OutOfRange("npieces", pieces);
      size_ = static_cast<uint64_t>(size);
      piece_count_ = static_cast<uint64_t>(pieces);
      // The encrypted form seals a stream's permissions too: read back, they
      // are written back as they came.
      if (type == kFile || r.decrypt) perm = r.sealed().i64("perm", 0);
      if (size_ != 0) {
        size_t n = 0;
        const char* hash = r.m.bytes("hash", &n);
        if (!hash || n != kHashSize)
          return r.Refuse("SyncFileEntry: got dictionary with bad hash value %0x08X %d",
                          reinterpret_cast<uintptr_t>(hash), hash ? static_cast<int>(n) : -1);
        memcpy(file_hash_, hash, kHashSize);
      } else if (type != kStream) {
        SetType(kEmpty);
      }
      break;
    }
    default: break;
  }
  if (perm < 0 || perm > UINT32_MAX) return r.OutOfRange("perm", perm);
  perm_ = static_cast<uint32_t>(perm);
  // Every piece holds at least one byte, so a count above the size is no
  // description of any content (and would size bitfields from a claim).
  if ((size_ == 0) != (piece_count_ == 0) || piece_count_ > size_) {
    assert_failed(__FILE__, __LINE__);
    return r.Refuse("SyncFileEntry: failed to parse size=%Lu and npieces=%d", size_,
                    static_cast<int32_t>(piece_count_));
  }
  const int64_t have = outer_int(r.outer, "have", 0);
  if (have < 0) return r.OutOfRange("have", have);
  return true;
}

// The local state older database rows kept beside the version.
void SyncFileEntry::ReadBencLocalState(const BencReading& r, bool read_selection) {
  const BencEntity& outer = r.outer;
  size_t n = 0;
  const char* sig = outer_bytes(outer, "sig", &n);
  if (sig && n == kSignatureSize) memcpy(signature_, sig, kSignatureSize);
  // No more pieces are held than the content has.
  const uint64_t have = static_cast<uint64_t>(outer_int(outer, "have", 0));
  SetHaveCount(have < piece_count_ ? have : piece_count_);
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

  const char* on_disk = outer_bytes(outer, "conflict_name", &n);
  if (!on_disk || n == 0) on_disk = outer_bytes(outer, "real_path", &n);
  if (on_disk && n > 0) {
    // It names the object on disk: the same rule as any path component.
    if (valid_component(on_disk, n) && n <= kMaxFileNameBytes &&
        !(path_->tokens.size() == 1 && is_control_folder(on_disk, n)))
      name_on_disk_ = std::make_unique<qstring>(on_disk, n);
    else
      log_info(kLogFiles, "SyncFileEntry: Got file with bad path component: %s", qstring(on_disk, n).c_str());
  }
}

void SyncFileEntry::ReadBenc(const FolderKey& key, const BencEntity& outer, bool read_selection, qstring* refusal) {
  SetState(kInvalid);
  const BencEntity* main_dict = outer.is_dict() ? outer.find("main") : nullptr;
  if (main_dict && !main_dict->is_dict()) main_dict = nullptr;
  BencReading r(outer, main_dict, refusal);
  if (!main_dict) {
    r.Refuse("SyncFileEntry: got dictionary without main part");
    return;
  }
  const BencEntity* path = r.m.take("path");
  if (!path || !path->is_list()) {
    r.Refuse("SyncFileEntry: got dictionary without path list");
    return;
  }
  if (!ReadBencSealed(key, r) || !ReadBencPath(*path, r) || !ReadBencVersion(r) || !ReadBencContent(r)) {
    SetState(kInvalid);
    return;
  }
  ReadBencLocalState(r, read_selection);
  CalcInfoHash(key);

  auto extra = std::make_unique<Vector<uint8_t>>();
  if (r.sealed().leftovers(*extra)) {
    assert_failed(__FILE__, __LINE__);
    extra_fields_ = std::move(extra);
  } else {
    extra_fields_.reset();
  }
}
