// The identifier of the volume that holds a path: the file-system UUID that
// the system lists in /dev/disk/by-uuid for the block device mounted there.
// The core stores it with its state to notice when its storage folder has
// moved to another disk (a cloned or restored device must not keep the id).
#pragma once

#include <string>

// The UUID of the volume holding `path`, or "" when the system cannot tell
// (no such path, a file system without a block device, no UUID links).
std::string GetVolumeUUID(const char* path);

// The same with the mount table text and the UUID link folder given, so the
// look-up can be exercised on prepared inputs.
std::string GetVolumeUUIDFrom(const char* path, const char* mountinfo, const char* uuid_dir);
