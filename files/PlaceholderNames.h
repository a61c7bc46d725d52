// The names of placeholder files: an empty file standing for a file (or a
// folder) not kept on this device is named like it, followed by a suffix
// that tells the desktop shell the kind of file that is missing.
#pragma once

#include <vector>

#include "foundation/templates.h"

// ".qvsc" for a folder; otherwise the suffix of the name's extension (the
// last one, compared without ASCII case), ".qvs" when it has none or an
// unknown one.
qstring GetPlaceholderSuffix(const char* name, bool is_folder);
// The eleven suffixes in their fixed order.
const std::vector<qstring>& GetPlaceholderSuffixes();
// ".qvs" begins within the last five bytes of the text (case-sensitive; the
// byte after the stem is not checked).
bool IsPlaceholderPath(const char* path);
// The text before that ".qvs"; the text itself when there is none.
qstring RemovePlaceholderSuffix(const char* path);
