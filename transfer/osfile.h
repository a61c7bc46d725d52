// The file layer as the transfer code uses it: the plain layer of the
// foundation (foundation/FileUtil.h) and, on top of it, what depends on the
// sync folders: copying alternate streams through handles, looking a file up
// by its identity, the mount guard of folder creation, and opening below a
// folder root without following links.
#pragma once

#include <cstdint>

#include "foundation/FileUtil.h"
#include "foundation/templates.h"

struct FileId;

// Makes copy_file and move_file copy a file's alternate streams through
// stream handles (a value the file system refuses becomes a stream file).
// Called once at start-up.
void install_stream_copy();
// Copies each alternate stream of `from` to the stream of the same name of
// `to`; single failures are passed over.
void copy_file_streams(const char* from, const char* to);

// The path of a file found by its identity; empty (ENOENT): the system offers
// no such look-up.
qstring path_from_file_id(const FileId& id);

// mkdir with (mode & 0777) minus the saved mask: 0 on success (also when the
// folder exists and `existing_ok`), else -1. A new name directly inside a
// folder where volumes are mounted ("/mnt", "/media", "/media/<user>",
// "/run/media/<user>") is refused with ENOENT, so that a missing volume's
// folder is never recreated on the system disk.
int create_directory_ex(const char* path, uint32_t mode, bool existing_ok);
// create_directory_ex with 0777, existing is success.
bool create_directory(const char* path);
// Whether `real_parent` is a folder in which volumes are mounted.
bool is_mount_container(const char* real_parent);

// ---------------------------------------------------------------------------
// Below a folder root: nothing under `root` is followed if it is a link, so
// data that a peer names can never be written outside the folder. Relative
// paths must not hold empty, "." or ".." components or names over 255 bytes
// (EINVAL); a link on the way fails with ELOOP (or ENOTDIR).

// A descriptor of the folder `rel` below `root` ("" is the root itself);
// `create` makes missing folders. -1 with the error number kept.
int open_folder_below_root(const char* root, const char* rel, bool create);
// A descriptor of the folder that holds `rel`, and rel's last component in *name.
int open_parent_below_root(const char* root, const char* rel, bool create, qstring* name);
// Opens the file `rel` below `root` with an open mode and attributes as
// open_file does, never following a link, also not at the last component.
int open_file_below_root(const char* root, const char* rel, int mode, uint32_t attributes, bool create_parents);
// The same for the entry `name` of an open folder (no link followed).
int open_file_at(int parent, const char* name, int mode, uint32_t attributes);
// Whether one component of a relative path below a root may be opened.
bool is_safe_component(const char* p, size_t n);
