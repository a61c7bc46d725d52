// "file:///" requests (see FileURLConnection.h).
#include "net/FileURLConnection.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "foundation/FileGuard.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/network.h"

namespace {

// Guarded by the network lock; never destroyed, as the thread may outlive
// statics.
std::vector<FileURLConnection*>& pending() {
  // The vector is created on first use and its pointer is kept, so static destruction never runs
  // its destructor.
  static auto* list = new std::vector<FileURLConnection*>;
  return *list;
}

}  // namespace

FileURLConnection::FileURLConnection(const char* path, void* user, URLResponseCallback callback)
    : path_(path), user_(user), callback_(callback) {}

void FileURLConnection::Abort() {
  // Abort only drops the requester: the connection stays queued, and its Perform later reads the
  // file, sees no callback, frees the contents and reports nothing.
  user_ = nullptr;
  callback_ = nullptr;
}

bool FileURLConnection::Perform() {
  if (completed_) return true;
  // Set before the read so that a second Perform on the same object reports nothing.
  completed_ = true;
  // The path is taken as absolute, with "." and ".." resolved.
  qstring decoded = path_;
  // Percent escapes are decoded before the leading slash is added: "tmp/a%20b" is read from
  // "/tmp/a b".
  url_decode_string(decoded);
  uint8_t* contents = nullptr;
  size_t length = 0;
  // An empty path or a path that does not normalize leaves contents null and is reported as "HTTP
  // Error 404".
  if (!decoded.empty()) {
    qstring absolute = string_fmt("/%s", decoded.c_str());
    if (char* normal = normalize_path(absolute.c_str())) {
      contents = reinterpret_cast<uint8_t*>(load_file(normal, &length, kMaxFileSize));
      free(normal);
    }
  }
  if (!callback_) {
    free(contents);
    return true;
  }
  HTTPResponseInfo info;
  // On success the contents are not freed here; the buffer goes to the callback.
  if (contents)
    callback_(user_, nullptr, contents, length, 0, info);
  else
    callback_(user_, "HTTP Error 404", nullptr, 0, 0, info);
  return true;
}

void QueueFileURLConnection(FileURLConnection* connection) {
  qv_assert(network_lock_held());
  std::vector<FileURLConnection*>& list = pending();
  if (std::find(list.begin(), list.end(), connection) != list.end()) {
    log_error("FileURLConnection %p is queued already", connection);
    return;
  }
  list.push_back(connection);
  network_request_turn();
  network_wake(false);
}

void ProcessFileURLConnections() {
  qv_assert(network_lock_held());
  std::vector<FileURLConnection*> run;
  // The swap empties the shared list first, so a connection queued while a Perform runs waits for
  // the next turn instead of joining this loop.
  run.swap(pending());
  for (FileURLConnection* c : run)
    if (c->Perform()) delete c;
}
