// The main log's archives for an upload of the logs: its folder, a rotation
// made at once, and the names of its archives. Kept apart from qvlog.h,
// which nearly every file includes.
#pragma once

#include <vector>

#include "foundation/templates.h"

// The folder of the main log's file; empty while it writes to no file.
qstring log_get_directory();
// Rotates the main log at once: its archive is complete when this returns.
void log_rotate_now();
// The names (without folder) of the main log's archives, in no set order.
std::vector<qstring> log_list_archives();
