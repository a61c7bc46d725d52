// The desktop's side of custom file icons: the pictures drawn for
// placeholders and synchronised folders, and setting a picture as a file's
// icon. The toolkit library implements it (cairo pictures set through the
// file manager's metadata); tests record the calls.
#pragma once

#include <functional>
#include <string>

class FileIcons {
 public:
  virtual ~FileIcons() = default;
  // Queues work to the thread where the calls below are made (the toolkit's
  // main thread); it never runs inside Post.
  virtual void Post(std::function<void()> work) = 0;
  // The icon of files with the extension, with a ring showing `percent`
  // (0 to 100): the picture's file, or "" when it could not be drawn.
  virtual std::string ProgressPicture(const std::string& extension, int percent) = 0;
  // The folder icon of a synchronised folder that is read-write, or
  // read-only: the picture's file, or "".
  virtual std::string FolderPicture(bool read_write) = 0;
  // Makes the picture the icon of the file or folder at `path`; "" removes
  // the custom icon. False when nothing was set (no such path, or the
  // session keeps no file metadata).
  virtual bool SetCustomIcon(const std::string& picture, const std::string& path) = 0;
};
