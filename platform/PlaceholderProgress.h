// The shell's display of a placeholder file's download progress (an overlay
// on the file's icon). Linux file managers have no such overlay, so the
// call shows nothing; it exists so that callers need not know.
#pragma once

// `percent` of the file behind the placeholder at `path` has arrived.
void SetPlaceholderProgress(const char* path, int percent);
