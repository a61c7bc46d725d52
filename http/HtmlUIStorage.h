// The files of the web interface, served by relative path: from the archive
// "ui.zip" (normal use) or from a folder on disk ("--uipath", interface
// development). Its mode is set once at start-up, before any request.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/ZipArchive.h"
#include "foundation/templates.h"

class HtmlUIStorage {
 public:
  // The largest file served from a folder.
  static constexpr uint64_t kMaxFolderFile = 64ull << 20;

  static HtmlUIStorage& GetInstance();

  // Archive mode, over the ZIP file at `zip_path` (a missing or broken one
  // is logged; every file is then missing).
  void LoadArchive(const char* zip_path);
  // Folder mode with this root (an empty path is refused).
  void SetRootPath(const char* path);
  bool archive_mode() const { return archive_mode_; }
  const qstring& root_path() const { return root_; }

  // "qvsyncui://sync/" + path in archive mode, the root + path in folder mode.
  qstring GetUrl(const char* relative) const;
  // A file's bytes: 0, ENOENT when there is no such file, or another error
  // number when it could not be read. In folder mode no link is followed
  // and nothing outside the root is reached.
  int GetFile(const char* relative, Vector<uint8_t>* out);

 private:
  bool archive_mode_ = false;
  qstring root_;
  std::unique_ptr<ZipArchive> archive_;
};
