// Files that only their owner may read or write: the state files of the
// storage folder (logs, folder databases and journals, the pid file) name
// the user's files and peers, and must not be left readable to others when
// the folder itself is.
#pragma once

// Makes `path` a regular file only its owner can use: created empty with
// mode 0600 when absent, an existing one losing any group and other bits.
// Never through a link planted under the name. False with errno set when it
// cannot be done (a link, a pipe, a folder, a file of another user).
bool MakePrivateFile(const char* path);

// Every regular file directly in `folder` loses any group and other bits
// (links, folders and files of other users are left alone): what an older
// version wrote readable becomes private. The number of files changed; -1
// with errno set when the folder cannot be read.
int MakeFolderFilesPrivate(const char* folder);
