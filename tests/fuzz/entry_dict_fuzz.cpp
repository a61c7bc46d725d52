// File entries arrive from peers as bencoded dictionaries in every merge, in
// the plain form or sealed for encrypted folders. Whatever a peer sends, an
// entry that is read has a path of safe names and a piece count its size can
// hold, every number in its field's range and a name on disk the file system
// holds; and it writes a dictionary that reads back to the very same bytes.
// Read by a device with the content key, by one with only the encrypted key
// (which keeps the sealed part verbatim) and in a folder without encryption.
// fuzz-max-len: 65536
// fuzz-runs: 40000
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

struct Keys {
  std::shared_ptr<FolderKey> rw, enc, plain;
};

const Keys& keys() {
  static Keys k = [] {
    uint8_t raw[20];
    for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 11 + 5);
    Keys out;
    out.rw = CreateUnmanagedFolderKey(("D" + std::string(base32_encode(raw, 20))).c_str());
    out.enc = CreateUnmanagedFolderKey(out.rw->GetSecret()->GetEncryptedText().c_str());
    out.plain = CreateUnmanagedFolderKey(("A" + std::string(base32_encode(raw, 20))).c_str());
    return out;
  }();
  return k;
}

std::string write(const SyncFileEntry& e, bool encrypt, const FolderKey& key) {
  BencEntity outer;
  outer.init_dict();
  e.SerializeSigned(outer, encrypt, key);
  CharBuffer out;
  outer.serialize_to(out);
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}

bool safe_name(const qstring& n) {
  return !n.empty() && n.size() <= SyncFileEntry::kMaxComponentLength && n != "." && n != ".." &&
         n.find('/') == std::string::npos;
}

void check(const BencEntity& dict, const FolderKey& key, bool encrypt) {
  SyncFileEntry e;
  e.ReadBenc(key, dict, true);
  if (e.GetState() == SyncFileEntry::kInvalid) return;
  PathVector path = e.GetPathVector();
  CHECK(path.size() >= 1 && path.size() <= SyncFileEntry::kMaxPathDepth);
  for (const qstring& n : path.tokens) CHECK(safe_name(n));
  if (const char* on_disk = e.GetStoredNameOnDisk()) CHECK(safe_name(on_disk) && strlen(on_disk) <= 255);
  // Every number is in its field's range.
  CHECK(e.GetState() == SyncFileEntry::kCreated || e.GetState() == SyncFileEntry::kDeleted);
  CHECK(e.GetTime() >= 0 && e.GetOTime() >= 0 && e.GetSize() <= uint64_t(INT64_MAX));
  CHECK(e.GetPieceCount() <= uint64_t(INT32_MAX) && e.GetHaveCount() <= e.GetPieceCount());
  CHECK((e.GetSize() == 0) == (e.GetPieceCount() == 0) && e.GetPieceCount() <= e.GetSize());
  int64_t bits = e.GetHaveBitfield().size();
  CHECK(bits == 0 || bits == static_cast<int64_t>((e.GetPieceCount() + 31) / 32 * 4));

  // One read settles what the form can carry; from then on it is stable.
  std::string once = write(e, encrypt, key);
  BencEntity parsed;
  CHECK(parsed.parse(once.data(), once.data() + once.size()));
  SyncFileEntry back;
  back.ReadBenc(key, parsed, true);
  CHECK(back.GetState() == e.GetState());
  CHECK(write(back, encrypt, key) == once);

  // And the database keeps it as it was.
  Vector<uint8_t> record;
  back.WriteBinary(record);
  SyncFileEntry loaded;
  uint8_t h1[20], h2[20];
  CHECK(SyncFileEntry::Construct(loaded, record.begin(), static_cast<size_t>(record.size()), key, true, h1, nullptr, h2,
                                 nullptr));
  CHECK(write(loaded, encrypt, key) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencInplaceBuffer buffer(data, size);
  BencEntity dict;
  if (!dict.parse_inplace(buffer) || !dict.is_dict()) return 0;
  const Keys& k = keys();
  check(dict, *k.rw, true);
  check(dict, *k.enc, false);
  check(dict, *k.plain, false);
  return 0;
}
