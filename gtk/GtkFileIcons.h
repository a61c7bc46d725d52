// Custom file icons on GTK: pictures drawn with cairo over the icon theme's
// icons, written as PNG files into a folder of ours, and set as a file's
// icon through GIO's "metadata::custom-icon" (a file URI of the picture),
// which file managers of GNOME's family show. Where the session keeps no
// file metadata (no metadata service) nothing is set, and one line is
// logged. Construct and use it on the GTK main thread.
#pragma once

#include <string>

#include "shell/FileIcons.h"

class GtkFileIcons : public FileIcons {
 public:
  // Pictures are kept in `picture_folder` (made when missing).
  explicit GtkFileIcons(const std::string& picture_folder);

  void Post(std::function<void()> work) override;
  std::string ProgressPicture(const std::string& extension, int percent) override;
  std::string FolderPicture(bool read_write) override;
  bool SetCustomIcon(const std::string& picture, const std::string& path) override;

  // Whether the session keeps file metadata for the path.
  static bool MetadataOffered(const std::string& path);
  // Side of the pictures, in pixels.
  static constexpr int kSize = 64;

 private:
  std::string folder_;
  bool told_no_metadata_ = false;
};
