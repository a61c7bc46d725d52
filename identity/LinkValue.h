// Names that arrive from elsewhere (a share link, a record another device
// wrote) and become names on this device's disk: the link sanitiser, and the
// directory name a folder of the user's gets from its record.
#pragma once

#include "foundation/templates.h"

// Replaces each "/", "\", "<", ">", ";", "," and "%" (and a NUL) by "_".
// True when nothing had to be replaced.
bool SanitizeLinkValue(qstring* value);
// The last path component a folder named `name` gets: sanitised, then
// shortened to what the file system holds (the extension kept). Empty for a
// name that gives no directory of its own: empty, "." or "..".
qstring FolderDirectoryName(const qstring& name);
