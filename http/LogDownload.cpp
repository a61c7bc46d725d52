// The log download (see LogDownload.h).
#include "http/LogDownload.h"

#include <time.h>
#include <unistd.h>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/HttpResponse.h"

namespace {

// A null line is skipped; the callback returns true for every line, null or not.
bool append_line(void* context, const char* line) {
  if (line) {
    auto* text = static_cast<qstring*>(context);
    *text += line;
    *text += "\n";
  }
  return true;
}

}  // namespace

qstring log_download_text() {
  qstring text;
  // The reserve assumes about 30 bytes per ring line; it only sizes the buffer, and the text grows
  // past it as needed.
  text.reserve(static_cast<size_t>(log_get_ring_count()) * 30);
  log_dump_ring(append_line, &text);
  return text;
}

qstring log_download_header() {
  // The stamp is local time as 14 digits, such as "20240101093000", which fits the 32-byte buffer
  // with its NUL.
  time_t now = static_cast<time_t>(get_wall_seconds());
  struct tm tm = {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // The process id is zero-padded to eight digits, so pid 4321 gives "_00004321.log".
  return string_fmt("Content-Disposition: attachment; filename=\"CorvenloftSync%s_%08d.log\"\r\n", stamp,
                    static_cast<int>(getpid()));
}

void send_log_download(HttpConnection* connection) {
  HttpResponse response;
  // The header string is a temporary, but bind copies it into the response before the temporary
  // ends.
  response.bind(connection, log_download_header().c_str());
  response.set_status(200, nullptr);
  response.set_content_type("text/plain; charset=UTF-8");
  response.set_body(log_download_text());
  response.send();
}
