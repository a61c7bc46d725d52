// Folder icons: every synchronised folder shows whether it is read-write or
// read-only. A folder gets its icon when it is added or its access changes,
// loses it when it is removed, and the folders made before the core's state
// was loaded get theirs once at the configuration-loaded notification.
// Service folders and folders still waiting for an invitation get none. The
// icons are set on the toolkit's main thread, in the order asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/FileIcons.h"

struct IconFolder {
  std::string path;
  bool read_write = false;
};

// The folders as the icons see them (the core's, or a test's).
class IconFolderSource {
 public:
  virtual ~IconFolderSource() = default;
  // False for an unknown folder and one that gets no icon.
  virtual bool Find(uint64_t folder_id, IconFolder* folder) = 0;
  virtual std::vector<IconFolder> All() = 0;
};
// The running folders (it takes the core lock).
IconFolderSource* CoreIconFolderSource();

class FolderIconManager {
 public:
  FolderIconManager(std::shared_ptr<FileIcons> icons, IconFolderSource* source);
  // Work already queued then does nothing.
  ~FolderIconManager();
  FolderIconManager(const FolderIconManager&) = delete;
  FolderIconManager& operator=(const FolderIconManager&) = delete;

  // The notifications it follows (main thread).
  void OnFolderAdded(uint64_t folder_id);
  void OnFolderPermissionChanged(uint64_t folder_id);
  void OnFolderRemoved(const std::string& path);
  // The first one sets every folder's icon; later ones do nothing.
  void OnConfigLoaded();

  struct State;

 private:
  void SetFor(const IconFolder& folder);

  std::shared_ptr<State> state_;
  IconFolderSource* source_;
  bool config_seen_ = false;
};
