// The in-memory log as a download: its text, oldest line first, and the
// header line that names the attachment after the local time and the
// process.
#pragma once

#include "foundation/templates.h"

// Every line of the log ring, each followed by a line feed.
qstring log_download_text();
// `Content-Disposition: attachment; filename="CorvenloftSync<time>_<pid>.log"`
// with its CR LF.
qstring log_download_header();
