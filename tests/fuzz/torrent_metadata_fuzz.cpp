// Metadata comes from peers: the announced size, the index, length and bytes
// of every piece, and the info dictionary they add up to. Whatever arrives,
// nothing may be written outside the buffer, the buffer may reach no further
// than the pieces this side asked for, and the parser must refuse what it
// cannot use.
// Input byte 0 chooses the key (bit 0: third generation, which hashes the
// whole buffer) and the mode (bit 1: parse the rest as a metadata buffer,
// with the entry's file hash made to match it so that the checks past the
// hash are reached too; else run the rest as receiver operations).
// fuzz-max-len: 70000
// fuzz-runs: 10000
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/hashes.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/TorrentFile.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

// Reads the input front to back; past the end everything reads 0.
struct Reader {
  const uint8_t* at;
  size_t left;
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      v = v << 8 | (left ? *at : 0);
      if (left) {
        at++;
        left--;
      }
    }
    return v;
  }
};

const std::shared_ptr<FolderKey>& Key(bool v3) {
  // Fixed texts keep runs repeatable.
  static std::shared_ptr<FolderKey> keys[2] = {
      CreateUnmanagedFolderKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
      CreateUnmanagedFolderKey("DAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
  };
  return keys[v3 ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  network_lock_init();
  g_settings.max_torrent_metadata_size = 16;
  const bool v3 = data[0] & 1;
  const bool parse = data[0] & 2;
  const std::shared_ptr<FolderKey>& key = Key(v3);
  if (!key) return 0;

  FakeEntry entry;
  entry.root = "/nonexistent-qvfuzz";
  if (parse) {
    // The file hash of the buffer as the key's rule reads it: for an older
    // key the hashes are unknown here, so only the whole-buffer rule can pass.
    SHA1Hasher h;
    h.update(data + 1, size - 1);
    memcpy(entry.file_hash, h.finish(), 20);
  }
  NetworkLock lock;
  auto* t = new TorrentFile;
  t->Init(entry.Clone(), std::make_shared<TestController>(key));

  if (parse) {
    Vector<uint8_t> buffer;
    buffer.append(data + 1, static_cast<int64_t>(size - 1));
    if (t->ParseMetadata(buffer)) {
      CHECK(t->piece_count() >= 1 && t->piece_count() < TorrentFile::kMaxPieceCount);
      CHECK(t->piece_length() >= TorrentFile::kMinPieceLength && t->piece_length() <= TorrentFile::kMaxPieceLength);
      CHECK(t->held_count() == 0);
      CHECK(t->info_offset() + t->metadata_size() < size);
    }
    delete t;
    return 0;
  }

  t->InitWithoutMetadata();
  Reader in{data + 1, size - 1};
  uint64_t asked_end = 0;  // one past the highest piece index asked for
  std::vector<uint8_t> piece(20000);
  while (in.left > 0) {
    switch (in.Take(1) % 5) {
      case 0: {
        // Sizes near the small end and up to past the limit.
        uint64_t n = in.Take(1) & 1 ? in.Take(2) : in.Take(4);
        t->SetMetadataSize(n);
        break;
      }
      case 1: {
        uint64_t wanted[8];
        int got = t->GetMetadataRequests(wanted, static_cast<int>(in.Take(1) % 9));
        CHECK(got >= 0 && got <= 8);
        for (int i = 0; i < got; i++)
          if (wanted[i] + 1 > asked_end) asked_end = wanted[i] + 1;
        break;
      }
      case 2: {
        uint64_t index = in.Take(1) & 1 ? in.Take(1) : in.Take(8);
        size_t length = static_cast<size_t>(in.Take(2) % 20000);
        for (size_t i = 0; i < length; i++) piece[i] = static_cast<uint8_t>(in.Take(1));
        t->ReceiveMetadataPiece(index, piece.data(), length);
        break;
      }
      case 3:
        if (t->metadata_request_count() > 0) t->RemoveMetadataRequest(in.Take(1) % 4);
        break;
      default: t->Tick(false); break;
    }
    // The buffer reaches no further than the pieces asked for, with the
    // dictionary's head and tail around them.
    CHECK(static_cast<uint64_t>(t->metadata().size()) <= asked_end * 16384 + 8 ||
          t->HasFlag(TorrentFile::kHasMetadata));
    if (t->HasFlag(TorrentFile::kHasMetadata)) break;
  }
  delete t;
  return 0;
}
