// File entry records are read from the folder database at every folder start
// (and rows of older versions hold the bencoded form). Whatever a damaged row
// holds, reading it must stay inside the row, and what was read must write a
// record that reads back to the very same record.
// fuzz-max-len: 16384
// fuzz-runs: 20000
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static const FolderKey& folder_key() {
  static std::shared_ptr<FolderKey> key = [] {
    uint8_t raw[20];
    for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 11 + 5);
    return CreateUnmanagedFolderKey(("D" + std::string(base32_encode(raw, 20))).c_str());
  }();
  return *key;
}

static bool same(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), a.size()) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the row is caught.
  std::unique_ptr<uint8_t[]> row(new uint8_t[size ? size : 1]);
  if (size) memcpy(row.get(), data, size);
  const FolderKey& key = folder_key();
  uint8_t h1[20], h2[20];
  SyncFileEntry entry;
  if (!SyncFileEntry::Construct(entry, row.get(), size, key, true, h1, nullptr, h2, nullptr)) return 0;

  // The names, paths and forms of whatever was read.
  (void)entry.GetPath();
  (void)entry.GetHashName();
  (void)entry.Describe();
  uint8_t hash[20];
  entry.GetEntryHash(hash);
  BencEntity sealed;
  entry.Serialize(sealed, true, key);

  // A record needs a path to be read again (an entry without one writes an
  // empty path record, which the reader refuses).
  if (entry.GetPathVector().empty()) return 0;
  Vector<uint8_t> first, second;
  entry.WriteBinary(first);
  SyncFileEntry again;
  CHECK(SyncFileEntry::Construct(again, first.begin(), static_cast<size_t>(first.size()), key, true, h1, nullptr, h2,
                                 nullptr));
  again.WriteBinary(second);
  CHECK(same(first, second));
  return 0;
}
