// What the shell does with placeholder files: whether it can show them at
// all, and the display of a placeholder's download progress (a ring over the
// file's icon, or the file-manager link's badge). Placeholders are plain
// empty files, which any file system holds. The progress goes to the handler
// the start-up wiring registers (the desktop shell's); without one it goes
// nowhere, so that callers need not know.
#pragma once

// `percent` of the file behind the placeholder at `path` has arrived (100:
// the download ended). Any thread.
void SetPlaceholderProgress(const char* path, int percent);

// Where the progress goes; null: nowhere. The handler is called on the
// core's threads; after a clearing returns, no call of the old handler runs.
using PlaceholderProgressHandler = void (*)(const char* path, int percent);
void SetPlaceholderProgressHandler(PlaceholderProgressHandler handler);
PlaceholderProgressHandler placeholder_progress_handler();

// False here: placeholders need nothing of the file system.
bool ArePlaceholdersUnsupported();
