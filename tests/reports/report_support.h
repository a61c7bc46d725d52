// What the report and feedback tests share: a running folder with a files
// controller whose tree the test fills, entered among the running folders
// while it lives, and the entries of a ZIP file read back with their
// compression method.
#pragma once

#include <minizip/unzip.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/PathVector.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace reporttest {

// The folders' read-write key in its text form: a secret.
inline const std::string& folder_key_text() {
  static const std::string text = SyncSecret::GenerateV2().c_str();
  return text;
}

inline std::shared_ptr<FolderKey> folder_key() {
  static std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(folder_key_text().c_str());
  return key;
}

class Files : public SyncFilesController {
 public:
  explicit Files(const std::string& root) { SetUp(root.c_str(), folder_key(), false, nullptr, nullptr); }
  // A file entry at the path (components split at "/"), of `size` bytes.
  void AddFile(const std::string& path, uint64_t size) {
    PathVector p;
    for (size_t at = 0; at <= path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      p.tokens.emplace_back(path.substr(at, end - at).c_str());
      at = end + 1;
    }
    uint8_t hash[20] = {static_cast<uint8_t>(size)};
    SyncFileEntry entry(*folder_key(), p, GetRootPath(), hash, 1, size, SyncFileEntry::kFile);
    GetTree()->AddOrUpdateEntry(entry);
  }
};

// A running folder of this id; with `files` it has a files controller.
class Folder : public SyncFolder {
 public:
  Folder(const std::string& root, uint64_t id, bool files)
      : SyncFolder(root.c_str(), folder_key(), kFolderAccessReadWrite, id) {
    if (files) {
      files_ = std::make_shared<Files>(root);
      SetFilesController(files_);
    }
    CoreLock lock;
    FolderRegistry::Instance().Add(this);
  }
  ~Folder() override {
    CoreLock lock;
    FolderRegistry::Instance().Remove(this);
    SetFilesController(nullptr);
  }
  Files& files() { return *files_; }

 private:
  std::shared_ptr<Files> files_;
};

struct ZipEntry {
  std::string name;
  int method = -1;  // 0 stored, 8 deflated
  std::string bytes;
};

// The entries of a ZIP file in directory order; empty when it is not one.
inline std::vector<ZipEntry> zip_entries(const std::string& path) {
  std::vector<ZipEntry> out;
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) return out;
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    ZipEntry e;
    e.name = name;
    e.method = static_cast<int>(info.compression_method);
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      char block[65536];
      int n;
      while ((n = unzReadCurrentFile(zip, block, sizeof block)) > 0) e.bytes.append(block, static_cast<size_t>(n));
      unzCloseCurrentFile(zip);
    }
    out.push_back(e);
  }
  unzClose(zip);
  return out;
}

inline std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const ZipEntry& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace reporttest
