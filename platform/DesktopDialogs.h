// The clipboard, the pickers and the alert for the core. Each runs on the
// toolkit's main thread: directly when called there, otherwise the calling
// thread waits until the main thread has run it (and the user answered).
#pragma once

#include <string>

void CopyTextToClipboard(const std::string& text);
// The picked folder's path; "" when cancelled.
std::string BrowseForFolder();
// The picked file's path (one file with the extension); "" when cancelled.
std::string BrowseForFile(const std::string& extension);
// Title, the text shown as it is, and one button, the translation of "Ok".
void ShowAlert(const std::string& title, const std::string& text);
