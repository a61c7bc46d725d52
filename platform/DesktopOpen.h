// Opening links and files, and showing a path, with the desktop's own
// handlers ("xdg-open", started with an argument vector). Each is meant for
// a user's action: nothing here is called with a link or path that came
// from a setting, a peer or a downloaded document.
#pragma once

#include <string>

// Whether OpenUrl would open the text: an http, https or mailto link (scheme
// in any case) without control characters or spaces.
bool IsOpenableUrl(const std::string& url);
// Opens such a link with its default handler; anything else does nothing.
// True when the handler was started.
bool OpenUrl(const std::string& url);
// Opens an existing file (absolute path) with its default application.
bool OpenFileWithDefaultApp(const std::string& path);
// An existing folder is opened in the file manager; for an existing file,
// the folder that holds it. Nothing when the path does not exist.
bool RevealInFileBrowser(const std::string& path);
// The desktop has no date and time page we can open reliably: false (an
// unknown page id is also a non-fatal assertion).
bool OpenDateTimePreferences(int page);
