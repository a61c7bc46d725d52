// What the shell does with placeholder files: whether it can show them at
// all, and the display of a placeholder's download progress (an overlay on
// the file's icon). On Linux a placeholder is a plain empty file, which any
// file system holds; file managers have no such overlay, so the progress
// shows nothing; both exist so that callers need not know.
#pragma once

// `percent` of the file behind the placeholder at `path` has arrived.
void SetPlaceholderProgress(const char* path, int percent);

// False here: placeholders need nothing of the file system.
bool ArePlaceholdersUnsupported();
