// The web interface's files (see HtmlUIStorage.h).
#include "http/HtmlUIStorage.h"

#include <cerrno>

#include "foundation/qvlog.h"
#include "transfer/RootedPath.h"

HtmlUIStorage& HtmlUIStorage::GetInstance() {
  static HtmlUIStorage storage;
  return storage;
}

void HtmlUIStorage::LoadArchive(const char* zip_path) {
  archive_mode_ = true;
  root_.clear();
  archive_ = std::make_unique<ZipArchive>();
  std::shared_ptr<FileData> data = FileData::load(zip_path);
  if (!data || data->error()) {
    log_info(0x800, "ZIP: Can't read \"%s\", error %d", zip_path, data ? data->error() : 0);
    return;
  }
  archive_->open(data);
}

void HtmlUIStorage::SetRootPath(const char* path) {
  if (!path || !*path) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  archive_mode_ = false;
  archive_.reset();
  root_ = path;
  if (root_.back() != '/') root_ += "/";
}

qstring HtmlUIStorage::GetUrl(const char* relative) const {
  qstring url(archive_mode_ ? "qvsyncui://sync/" : root_.c_str());
  url += relative;
  return url;
}

int HtmlUIStorage::GetFile(const char* relative, Vector<uint8_t>* out) {
  out->clear();
  if (archive_mode_) {
    if (!archive_ || !archive_->is_open()) return ENOENT;
    if (archive_->read_file(relative, out)) return 0;
    return archive_->last_error() == ZipArchive::kNotFound ? ENOENT : EIO;
  }
  if (root_.empty()) return ENOENT;
  while (*relative == '/') relative++;
  if (!*relative) return ENOENT;
  qstring full(root_);
  full += relative;
  RootedPath path(root_, full);
  int err = path.ReadWhole(out, kMaxFolderFile);
  // A link, a folder or anything else that is not a plain file below the
  // root is not there as far as a client is concerned.
  if (err == ENOTDIR || err == ELOOP || err == EINVAL || err == EISDIR) return ENOENT;
  return err;
}
