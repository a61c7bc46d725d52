// Feedback and diagnostic uploads: the feedback text, its pack, and the
// sender that uploads the pack, one report per folder and the rotated logs,
// one file after the other from a thread of its own; and the one try that
// a start gives to feedback packs an earlier run left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/templates.h"

// The feedback text: the sender's details, the base query parameters and
// the user's text, lines ending in "\r\n". Anonymous when asked or when the
// e-mail is empty (the "Email:" line is then empty).
qstring MakeFeedbackText(const char* email, const char* issue, const char* feedback, bool send_logs, bool anonymous);

// The user's feedback, to the update server's "/feedback2.php". False, with
// one log line, when no usable update server is set or nothing could be
// started.
bool SendUserFeedback(const char* email, const char* issue, const char* feedback, bool send_logs, bool anonymous);

class FeedbackSender {
 public:
  // A file to send: where it is and the name the server is told.
  struct File {
    qstring path;
    qstring name;
  };
  // The outcome of one upload: the HTTP status (0 when none came), the
  // failure's code and text (empty on success).
  struct Answer {
    int status = 0;
    int32_t code = 0;
    qstring error;
  };
  // Sends one file's bytes to the URL and waits for the outcome.
  using Transport = std::function<Answer(const char* url, Vector<uint8_t>& body)>;

  FeedbackSender(const char* base_url, const char* token, uint64_t report_id);

  // Starts a sender on a detached thread: it packs the text, gathers the
  // logs and reports when asked and uploads them through the HTTP client.
  // False (logged) when the address may not be used (see
  // IsUsableAddress) or no thread could be started.
  static bool Start(const char* base_url, const char* text, bool send_logs, const char* token);
  // Senders started and not yet done.
  static int Running();
  // https (the certificate is checked), or plain http to a loopback host
  // or while plain http is allowed.
  static bool IsUsableAddress(const char* url);

  // Writes the pack "<report id>.fbc" to `directory` (the storage folder)
  // and, with `send_logs`, rotates the main log and adds its archives (by
  // name) and one report per running folder. The pack joins the list last,
  // so it goes first.
  void Gather(const char* directory, const char* text, bool send_logs);
  void AddFile(const char* path, const char* name) { files_.push_back(File{path, name}); }
  // Uploads the files from the last to the first. A file that cannot be
  // read is skipped; an answer other than 200 or 302 ends the upload and the
  // files not yet tried stay on disk. A pack or report that was tried is
  // deleted, whatever its answer; log archives never are. True when every
  // file was answered with 200 or 302.
  bool Upload(const Transport& transport);
  // The request URL of the file that is sent when `left` files remain.
  qstring UploadUrl(const File& file, size_t left) const;

  const std::vector<File>& files() const { return files_; }
  int32_t total_files() const { return total_files_; }

  // Sends through the HTTP client and waits for its answer (at most
  // `wait_ms`, then the request is ended).
  static Answer SendThroughClient(const char* url, Vector<uint8_t>& body, int64_t wait_ms);

 private:
  qstring base_url_;
  qstring token_;
  uint64_t report_id_;
  std::vector<File> files_;
  int32_t total_files_ = 0;
};

// The feedback packs ("*.fbc") an earlier run left in the storage folder:
// each is sent once to the update server's "/feedback.php" and then
// deleted, whatever the answer, so that no pack is tried at every start.
// Runs on a thread of its own; false when nothing was started (no pack, or
// no usable update server: then the packs stay, logged).
bool UploadLeftFeedback();
