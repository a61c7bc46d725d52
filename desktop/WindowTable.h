// The window table "config.json" of the HTML interface: a JSON array (comments
// allowed) of window records whose nine known keys fill a WindowInfo. The
// table is user content when the interface comes from a folder, so anything
// outside that shape refuses the whole table.
#pragma once

#include <cstddef>
#include <vector>

#include "desktop/DesktopUIWindow.h"

// The records in file order; false (and `out` untouched) when the text is not
// a complete table: a JSON error, a key outside the nine, a value of the wrong
// kind, a null value, nesting, or an array that never closes.
bool ReadWindowTable(const char* text, size_t length, std::vector<WindowInfo>* out);
