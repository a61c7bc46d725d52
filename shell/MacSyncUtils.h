// Placeholder files as the desktop shell tells them: by the name alone.
#pragma once

#include <string>

// True when the extension of the path's last name (the text after its last
// ".") begins with "qvs": ".qvs" and every per-type form such as ".qvsd".
bool IsPlaceholderFile(const std::string& path);
// The extension of the path's last name without its dot; "" when it has none.
std::string PathExtension(const std::string& path);
