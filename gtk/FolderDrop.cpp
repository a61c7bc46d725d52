// Folders dragged onto a desktop window (see FolderDrop.h).
#include "gtk/FolderDrop.h"

#include <glib.h>
#include <sys/stat.h>

bool FoldersOfDrag(const std::vector<std::string>& uris, std::vector<std::string>* folders) {
  folders->clear();
  for (const auto& uri : uris) {
    // A URI that is not a local file gives null, which refuses the whole drag.
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) return false;
    struct stat st;
    // stat follows symbolic links, so a link to an existing folder counts as a folder.
    bool folder = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    if (folder) folders->push_back(path);
    g_free(path);
    if (!folder) return false;
  }
  return !folders->empty();
}
