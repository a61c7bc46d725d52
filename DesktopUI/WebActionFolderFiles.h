// The folder actions on a folder's entries: what is queued for a peer, a
// version in the archive, locked files, the entries of one folder level, and
// what a selective folder downloads.
#pragma once

#include <cstdint>

struct ActionCall;

uint16_t FolderQueue(ActionCall& call);
uint16_t GetArchiveFilePath(ActionCall& call);
uint16_t GetLockedFiles(ActionCall& call);
uint16_t GetFilesList(ActionCall& call);
uint16_t SetFileMode(ActionCall& call);
