// What a transfer object needs around it in a test or a benchmark: an entry
// copy with its live entry, a files controller that records the messages it
// is handed, and the metadata of a file built the way the piece hasher
// builds it (plain "pieces", or "epieces" for a key that encrypts). Header
// only, so the benchmarks use the same fakes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "crypto/aes.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "transfer/BlockCache.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentFilesController.h"
#include "transfer/TorrentThreadMessages.h"
#include "transfer/diskio.h"

// The live entry in the folder's tree, as the entry messages see it.
class LiveEntry final : public TorrentEntryTarget {
 public:
  qstring GetNameOnDisk() const override { return qstring(name_on_disk.c_str()); }
  void SetNameOnDisk(const char* name) override {
    name_on_disk = name;
    events.push_back("name:" + name_on_disk);
  }
  void SetChangedOnDiskFlag() override { events.push_back("changed-flag"); }
  void NotifyFileChange() override { events.push_back("rescan"); }
  void ResetHavePieces() override { events.push_back("reset"); }
  void OnTorrentFinished(const TorrentEntry&, TorrentFile* transfer, int download_type) override {
    events.push_back("finished:" + std::to_string(download_type));
    finished = transfer;
  }

  std::string name_on_disk;
  std::vector<std::string> events;
  TorrentFile* finished = nullptr;
};

class FakeEntry : public TorrentEntry {
 public:
  std::unique_ptr<TorrentEntry> Clone() const override { return std::make_unique<FakeEntry>(*this); }
  void DetachLiveEntry() override { live.reset(); }
  qstring GetPath() const override { return qstring((root + "/" + rel).c_str()); }
  qstring GetLogicalPath() const override { return qstring(rel.c_str()); }
  qstring GetNameOnDisk() const override { return qstring(name_on_disk.c_str()); }
  int GetType() const override { return type; }
  uint64_t GetSize() const override { return size; }
  uint64_t GetPieceCount() const override { return pieces; }
  uint64_t GetHaveCount() const override { return have; }
  const uint8_t* GetHaveBitfield(size_t* length) const override {
    *length = bits.size();
    return bits.empty() ? nullptr : bits.data();
  }
  bool IsDownloaded() const override { return downloaded; }
  bool IsStreamInFile() const override { return false; }
  qstring GetStreamFilePath() const override { return qstring(); }
  const uint8_t* GetInfoHash() const override { return info_hash; }
  const uint8_t* GetFileHash() const override { return file_hash; }
  StoragePaths GetStoragePaths() const override {
    StoragePaths p;
    p.root = root.c_str();
    p.entry = GetPath();
    p.suffix = (root + "/" + rel + ".qvs").c_str();
    const std::string sync = root + "/.sync/" + hash_name;
    p.part = (sync + ".SyncPart").c_str();
    p.temp = (sync + ".SyncTemp").c_str();
    p.old = (sync + ".SyncOld").c_str();
    p.handle_kind = HANDLE_FILE;
    return p;
  }
  bool IsModifiedOnDisk(const SyncFileInfo& info) const override {
    if (!recorded) return false;
    return !info.Exists() || info.GetModificationTime() != recorded_mtime || info.GetSize() != recorded_size;
  }
  qstring DescribeVersion() const override { return qstring(std::to_string(recorded_mtime).c_str()); }
  qstring DescribeVersion(const SyncFileInfo& info) const override {
    return qstring(std::to_string(info.GetModificationTime()).c_str());
  }
  bool WriteAttributesTo(const char*) const override { return true; }

  // Records the own file as it is on disk now (the version the entry knows).
  void RecordOwnFile() {
    SyncFileInfo info(GetPath().c_str());
    recorded = info.Exists();
    recorded_mtime = info.GetModificationTime();
    recorded_size = info.GetSize();
  }
  // Records pieces [0, n) as held (all of them: counts as downloaded).
  void RecordHeld(uint64_t n) {
    have = n;
    bits.assign((pieces + 7) / 8, 0);
    for (uint64_t i = 0; i < n; i++) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    if (n == 0) bits.clear();
  }

  std::string root;
  std::string rel = "file.bin";
  std::string hash_name = "0123456789ABCDEF0123456789ABCDEF01234567";
  std::string name_on_disk;
  int type = ENTRY_FILE;
  uint64_t size = 0;
  uint64_t pieces = 0;
  uint64_t have = 0;
  std::vector<uint8_t> bits;
  bool downloaded = false;
  uint8_t info_hash[20] = {};
  uint8_t file_hash[20] = {};
  bool recorded = false;
  int64_t recorded_mtime = 0;
  int64_t recorded_size = 0;
  std::shared_ptr<LiveEntry> live = std::make_shared<LiveEntry>();
};

class TestController : public TorrentFilesController {
 public:
  explicit TestController(std::shared_ptr<FolderKey> key) : key_(std::move(key)) {}

  std::shared_ptr<FolderKey> GetFolderKey() const override { return key_; }
  bool GetPlaceholderProgress() const override { return false; }
  // Records "begin:PATH" (or "unlocked:PATH" without the core lock held)
  // and the step's "finish:PATH"; refuses the paths in `refused`, and the
  // step of a path in `failing` fails with its error number.
  std::unique_ptr<PreDownloadStep> BeginPreDownload(const TorrentEntry& entry) override {
    struct Ready : PreDownloadStep {
      Ready(TestController* owner, std::string path, int error) : owner(owner), path(std::move(path)), error(error) {}
      int Finish(bool* all_pieces) override {
        owner->NotePreDownload("finish:" + path);
        *all_pieces = false;
        return error;
      }
      TestController* owner;
      std::string path;
      int error;
    };
    const std::string path = entry.GetLogicalPath().c_str();
    NotePreDownload((CoreLock::IsOwnedByCurrentThread() ? "begin:" : "unlocked:") + path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(refused.begin(), refused.end(), path) != refused.end()) return nullptr;
    auto fails = failing.find(path);
    return std::make_unique<Ready>(this, path, fails == failing.end() ? 0 : fails->second);
  }
  void MoveOldEntry(const TorrentEntry&) override {}
  void QueueEntryMessage(std::unique_ptr<TorrentEntryMessage> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
  }
  void StoreTorrentMeta(const uint8_t file_hash[20], const Vector<uint8_t>& metadata) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_.emplace_back(
        std::string(reinterpret_cast<const char*>(file_hash), 20),
        std::string(reinterpret_cast<const char*>(metadata.begin()), static_cast<size_t>(metadata.size())));
  }

  // How many messages of that name were queued.
  int Count(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& m : messages_) n += strcmp(m->GetName(), name) == 0;
    return n;
  }
  // The first queued message of that name, or null (it stays queued).
  TorrentEntryMessage* Find(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& m : messages_)
      if (strcmp(m->GetName(), name) == 0) return m.get();
    return nullptr;
  }
  // Takes every queued message (destroying them is the caller's affair).
  std::vector<std::unique_ptr<TorrentEntryMessage>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(messages_);
  }
  std::vector<std::pair<std::string, std::string>> stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
  }
  void NotePreDownload(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    pre_downloads_.push_back(event);
  }
  std::vector<std::string> pre_downloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pre_downloads_;
  }

  // Set before the set-up jobs run.
  std::vector<std::string> refused;
  std::map<std::string, int> failing;

 private:
  std::shared_ptr<FolderKey> key_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<TorrentEntryMessage>> messages_;
  std::vector<std::pair<std::string, std::string>> stored_;
  std::vector<std::string> pre_downloads_;
};

// The metadata of `content` in pieces of `piece_length`: the buffer
// {"info": {...}} and the file hash an entry would carry for it under `key`.
struct BuiltMetadata {
  Vector<uint8_t> buffer;
  uint8_t file_hash[20] = {};
  std::vector<uint8_t> hashes;  // the plain piece hashes
};

// An entry for `root`/`rel` of `size` bytes in `pieces` pieces that carries
// the file hash of `metadata`; its info hash is the SHA-1 of `rel`.
inline FakeEntry EntryWithMetadata(const std::string& root, const std::string& rel, uint64_t size, uint64_t pieces,
                                   const BuiltMetadata& metadata) {
  FakeEntry e;
  e.root = root;
  e.rel = rel;
  e.size = size;
  e.pieces = pieces;
  memcpy(e.file_hash, metadata.file_hash, 20);
  SHA1Hasher h;
  h.update(rel.data(), rel.size());
  memcpy(e.info_hash, h.finish(), 20);
  return e;
}

// Overrides for the hostile rows of the tests (-1: from the content).
struct MetadataShape {
  int64_t piece_length = -1;
  int64_t length = -1;
  int64_t hash_count = -1;  // hashes put in "pieces" or "epieces"
};

// `size` bytes of a fixed pattern drawn from `seed` (file contents of tests).
inline std::string PatternBytes(uint64_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < size; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::vector<uint8_t> PieceHashes(const uint8_t* content, uint64_t size, uint64_t piece_length) {
  std::vector<uint8_t> hashes;
  for (uint64_t at = 0; at < size; at += piece_length) {
    uint64_t n = size - at < piece_length ? size - at : piece_length;
    SHA1Hasher h;
    h.update(content + at, static_cast<size_t>(n));
    hashes.insert(hashes.end(), h.finish(), h.finish() + 20);
  }
  return hashes;
}

inline BuiltMetadata BuildMetadataFromHashes(std::vector<uint8_t> hashes, uint64_t length, uint64_t piece_length,
                                             const FolderKey* key, const MetadataShape& shape = MetadataShape()) {
  BuiltMetadata out;
  out.hashes = hashes;
  if (shape.hash_count >= 0) hashes.resize(static_cast<size_t>(shape.hash_count) * 20, 0x5A);
  BencEntity dict;
  dict.init_dict();
  BencEntity* info = dict.set_dict("info");
  info->set_int64("piece length", shape.piece_length >= 0 ? shape.piece_length : static_cast<int64_t>(piece_length));
  info->set_int64("length", shape.length >= 0 ? shape.length : static_cast<int64_t>(length));
  Vector<uint8_t> plain;
  plain.append(hashes.data(), static_cast<int64_t>(hashes.size()));
  const bool encrypt = key && key->GetKind() == FolderKey::kUnmanaged && key->CanEncrypt();
  if (encrypt) {
    Vector<uint8_t> content_key = key->GetSecret()->GetContentKey();
    Vector<uint8_t> padded = plain;
    AesPad(padded);
    uint8_t iv[16];
    for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    AesCbcEncrypt(padded.begin(), static_cast<size_t>(padded.size()), content_key.begin(), chain);
    Vector<uint8_t> epieces;
    epieces.append(iv, 16);
    epieces.append(padded.begin(), padded.size());
    info->set_bytes("epieces", epieces);
  }
  info->set_bytes("pieces", plain);
  CharBuffer text;
  dict.serialize_to(text);
  out.buffer.append(reinterpret_cast<const uint8_t*>(text.begin()), text.size());
  SHA1Hasher h;
  if (key && key->GetKind() == FolderKey::kUnmanaged && key->IsV3())
    h.update(out.buffer.begin(), static_cast<size_t>(out.buffer.size()));
  else
    h.update(out.hashes.data(), out.hashes.size());
  memcpy(out.file_hash, h.finish(), 20);
  return out;
}

inline BuiltMetadata BuildMetadata(const uint8_t* content, uint64_t size, uint64_t piece_length, const FolderKey* key,
                                   const MetadataShape& shape = MetadataShape()) {
  return BuildMetadataFromHashes(PieceHashes(content, size, piece_length), size, piece_length, key, shape);
}

// What every fixture of transfer objects starts with: the settings small
// test files need, a folder key of its own with its files controller, the
// disk I/O thread and the block cache. False when a part cannot be made.
inline bool StartTransferHarness(std::shared_ptr<FolderKey>* key, std::shared_ptr<TestController>* controller,
                                 Thread* disk) {
  g_settings.max_torrent_metadata_size = 16;
  g_settings.max_file_size_for_versioning = 1000;
  *key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
  if (!*key) return false;
  *controller = std::make_shared<TestController>(*key);
  if (!DiskIO::Start(disk)) return false;
  CreateGlobalBlockCache();
  return true;
}
