// The in-memory log as a download: its text, oldest line first, and the
// header line that names the attachment after the local time and the
// process, sent as one answer after which the connection closes.
#pragma once

#include "foundation/templates.h"

class HttpConnection;

// Every line of the log ring, each followed by a line feed.
qstring log_download_text();
// `Content-Disposition: attachment; filename="CorvenloftSync<time>_<pid>.log"`
// with its CR LF.
qstring log_download_header();
// Answers the connection with the download and ends it (network lock held).
void send_log_download(HttpConnection* connection);
