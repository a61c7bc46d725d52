// The feedback text, pack and upload (see FeedbackSender.h).
#include "reports/FeedbackSender.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "foundation/DebugOptions.h"
#include "foundation/Event.h"
#include "foundation/FileGuard.h"
#include "foundation/FileUtil.h"
#include "foundation/FoundationSettings.h"
#include "foundation/LogArchives.h"
#include "foundation/OutboundAddress.h"
#include "foundation/Thread.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/BandwidthChannel.h"
#include "net/ParsedURL.h"
#include "net/URLRequest.h"
#include "net/network.h"
#include "platform/OSInfo.h"
#include "reports/ReportAssembler.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/EventCounter.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

constexpr uint32_t kLogFeedback = 0x8000;
constexpr const char* kVersionNumber = "33751047";  // 2.3.7 as one number
// A sender's request gets this long for its answer (the client's own idle
// time-out ends a silent server well before); a pack left by an earlier run
// gets 10 s.
constexpr int64_t kAnswerWaitMs = 15 * 60 * 1000;
constexpr int64_t kLeftPackWaitMs = 10 * 1000;
// Files sent are read whole into memory: logs and reports stay far below.
constexpr size_t kMaxUploadSize = size_t{1} << 30;

// Count of detached sender and left-pack threads. It is raised before each thread starts and
// lowered when the thread ends or fails to start; Running reports it.
std::atomic<int> g_running{0};

bool ends_with(const qstring& text, const char* tail) {
  size_t m = strlen(tail);
  // Compares the last strlen(tail) bytes, so a text shorter than the tail never matches.
  return text.size() >= m && memcmp(text.c_str() + text.size() - m, tail, m) == 0;
}

// A crash record the fatal-signal handler of an earlier run left in the
// storage folder.
constexpr const char* kCrashRecordSuffix = ".crash";

// Packs, reports and crash records are sent once and then deleted.
bool is_temporary(const qstring& name) {
  // Log archives match none of these suffixes, so they are sent but never deleted.
  return ends_with(name, ".fbc") || ends_with(name, ".report") || ends_with(name, kCrashRecordSuffix);
}

// What the log may show of an upload URL: the token is a credential.
qstring loggable_url(const qstring& url) {
  ParsedURL parsed(url.c_str());
  qstring token;
  // The token is masked only when the URL parses and carries one; any other URL is logged through
  // LogText as it is.
  if (parsed.valid && parsed.get_param("token", &token, false)) {
    parsed.set_param("token", "***", false);
    return ParsedURL::LogText(parsed.BuildURL().c_str());
  }
  return ParsedURL::LogText(url.c_str());
}

qstring directory_of_storage() {
  qstring dir = GetStoragePath();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// One answer awaited by a sender's thread; filled on the network thread
// under the network lock.
struct PendingAnswer {
  Event* done = nullptr;
  bool answered = false;
  FeedbackSender::Answer answer;
};

void on_answer(void* user, const char* error, uint8_t* body, size_t, int32_t code, const HTTPResponseInfo& info) {
  free(body);
  auto* pending = static_cast<PendingAnswer*>(user);
  pending->answer.status = info.status;
  pending->answer.code = code;
  pending->answer.error = error ? error : "";
  pending->answered = true;
  // answered is set before the event, so a waiter that timed out and then takes the network lock
  // can tell that an answer came.
  SetEvent(pending->done);
}

struct SenderJob {
  FeedbackSender sender;
  qstring text;
  bool send_logs;
};

void* sender_thread(void* arg) {
  auto* job = static_cast<SenderJob*>(arg);
  // The thread owns the job: it gathers and uploads here and then frees the job before lowering
  // the running count.
  job->sender.Gather(directory_of_storage().c_str(), job->text.c_str(), job->send_logs);
  job->sender.Upload([](const char* url, Vector<uint8_t>& body) {
    return FeedbackSender::SendThroughClient(url, body, kAnswerWaitMs);
  });
  delete job;
  g_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

qstring MakeFeedbackText(const char* email, const char* issue, const char* feedback, bool send_logs, bool anonymous) {
  const char* mail = email ? email : "";
  // A missing or empty email is treated as anonymous as well.
  anonymous = anonymous || !*mail;
  const OSInfo os = OSInfo::get();
  std::string text = string_fmt("Email: %s\r\n", anonymous ? "" : mail).c_str();
  text += string_fmt("Version: %d.%d.%d\r\n", 2, 3, 7).c_str();
  text += string_fmt("OS: %s %s %s %s\r\n", os.name.c_str(), os.node.c_str(), os.release.c_str(), os.version.c_str())
              .c_str();
  text += string_fmt("Sendlog: %s\r\n", send_logs ? "Yes" : "No").c_str();
  text += string_fmt("Anonimous: %s\r\n", anonymous ? "Yes" : "No").c_str();
  text += "Product: sync\r\n";
  text += string_fmt("Mac OS: %s\r\n", GetOSVersion().c_str()).c_str();
  text += string_fmt("Issue: %s\r\n", issue ? issue : "").c_str();
  text += "\r\nParams:\r\n";
  if (g_settings.send_statistics) {
    // The base query's pairs, decoded, one per line in key order. A pair
    // whose key names a secret setting never shows its value.
    std::map<std::string, std::string> params;
    const qstring query = Stat::BaseQuery();
    for (size_t at = 0; at < query.size();) {
      // Example: "a=1&b=x%20y" gives a = "1" and b = "x y". A pair without '=' keeps its whole
      // text as the key with an empty value, and a repeated key keeps its last value.
      size_t end = query.find('&', at);
      if (end == qstring::npos) end = query.size();
      std::string pair = query.substr(at, end - at);
      size_t eq = pair.find('=');
      qstring value = eq == std::string::npos ? qstring() : qstring(pair.substr(eq + 1).c_str());
      url_decode_string(value);
      params[pair.substr(0, eq)] = value.c_str();
      at = end + 1;
    }
    for (const auto& [key, value] : params) {
      const bool secret = Settings::IsSecret(Settings::FindByName(key.c_str()));
      text += key + " = " + (secret ? std::string("***") : value) + "\r\n";
    }
  } else {
    text += "\tsend_statistics = false\r\n";
  }
  text += "\r\nFeedback:\r\n";
  text += feedback ? feedback : "";
  return qstring(text);
}

bool SendUserFeedback(const char* email, const char* issue, const char* feedback, bool send_logs, bool anonymous) {
  const qstring base = get_update_server();
  if (base.empty()) {
    log_info(kLogFeedback, "FEEDBACK: no update server is configured, the feedback is not sent");
    return false;
  }
  const qstring text = MakeFeedbackText(email, issue, feedback, send_logs, anonymous);
  // User feedback is sent without a token.
  return FeedbackSender::Start((base + "/feedback2.php").c_str(), text.c_str(), send_logs, "");
}

FeedbackSender::FeedbackSender(const char* base_url, const char* token, uint64_t report_id)
    : base_url_(base_url), token_(token ? token : ""), report_id_(report_id) {}

bool FeedbackSender::IsUsableAddress(const char* url) { return outbound_base_allowed(url); }

bool FeedbackSender::Start(const char* base_url, const char* text, bool send_logs, const char* token) {
  if (!base_url || !IsUsableAddress(base_url)) {
    log_info(kLogFeedback, "FEEDBACK: the upload address is refused (https, or plain http to this machine only)");
    return false;
  }
  // The report id names the pack file and is sent as reportid with every file of this job.
  auto* job = new SenderJob{FeedbackSender(base_url, token, static_cast<uint64_t>(EventCounter::Next())),
                            text ? text : "", send_logs};
  // The count is raised before the thread exists so that Running includes it at once; it is
  // lowered again if the start fails.
  g_running.fetch_add(1);
  if (create_detached_thread(sender_thread, job) != 0) {
    log_info(kLogFeedback, "FEEDBACK: no thread for the upload");
    // The job is freed here only when no thread took it.
    delete job;
    g_running.fetch_sub(1);
    return false;
  }
  return true;
}

int FeedbackSender::Running() { return g_running.load(); }

void FeedbackSender::Gather(const char* directory, const char* text, bool send_logs) {
  // Example: report id 17 gives the pack "17.fbc" in the storage folder.
  const qstring pack_name = string_fmt("%Lu.fbc", report_id_);
  const qstring pack_path = string_fmt("%s/%s", directory, pack_name.c_str());
  // Only a pack this sender wrote goes out (and is deleted after): a file
  // already under the name is another's.
  bool packed = false;
  {
    ReportZip pack;
    // packed is true only when both Create and Close succeed; with empty text the pack holds no
    // feedback.txt.
    if (pack.Create(pack_path.c_str())) {
      if (text && *text) pack.AddBytes("feedback.txt", text, strlen(text), ReportZip::kDefaultLevel);
      packed = pack.Close();
    }
    if (!packed) log_info(kLogFeedback, "FEEDBACK: the feedback pack \"%s\" could not be written", pack_name.c_str());
  }
  if (send_logs) {
    const qstring log_dir = log_get_directory();
    if (log_dir.empty()) {
      log_info(kLogFeedback, "FEEDBACK: log folder is not set");
    } else {
      // Rotating first turns the current log into an archive, so it is included in the listing
      // below.
      log_rotate_now();
      std::vector<qstring> archives = log_list_archives();
      std::sort(archives.begin(), archives.end(),
                [](const qstring& a, const qstring& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
      for (const qstring& name : archives)
        AddFile(string_fmt("%s/%s", log_dir.c_str(), name.c_str()).c_str(), name.c_str());
    }
    std::vector<uint64_t> ids;
    {
      // Folder ids are read under the core lock, while the reports are assembled after it is
      // released.
      CoreLock lock;
      for (SyncFolder* folder : FolderRegistry::Instance()) ids.push_back(folder->GetId());
    }
    for (uint64_t id : ids) {
      qstring path = ReportAssembler::Assemble(id);
      if (path.empty()) continue;
      const char* slash = strrchr(path.c_str(), '/');
      AddFile(path.c_str(), slash ? slash + 1 : path.c_str());
    }
    // Crash records go with the logs they explain, right after the pack.
    std::vector<qstring> names;
    list_directory(names, directory, false);
    std::sort(names.begin(), names.end(),
              [](const qstring& a, const qstring& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    for (const qstring& name : names) {
      const qstring path = string_fmt("%s/%s", directory, name.c_str());
      // Only regular files whose names end in ".crash" are added.
      if (ends_with(name, kCrashRecordSuffix) && is_regular_file(path.c_str())) AddFile(path.c_str(), name.c_str());
    }
  }
  // The pack is added last because Upload takes files from the back: the pack is sent first, then
  // the crash records, the reports and the logs.
  if (packed) AddFile(pack_path.c_str(), pack_name.c_str());
  // The count is fixed before any upload, so every request reports the same total_files.
  total_files_ = static_cast<int32_t>(files_.size());
}

qstring FeedbackSender::UploadUrl(const File& file, size_t left) const {
  uint8_t id[20];
  foundation_settings::peer_id(id);
  qstring url = string_fmt("%s?v=%s&peerid=%s&reportid=%Lu", base_url_.c_str(), kVersionNumber,
                           hex_encode(id, sizeof id).c_str(), report_id_);
  if (!token_.empty()) url += string_fmt("&token=%s", url_encode(token_.c_str()).c_str());
  // left counts the current file, so last_query is 1 only on the final request; with three files
  // left runs 3, 2, 1.
  url += string_fmt("&last_query=%d&file_name=%s&total_files=%d", left == 1 ? 1 : 0,
                    url_encode(file.name.c_str()).c_str(), total_files_);
  return url;
}

bool FeedbackSender::Upload(const Transport& transport) {
  while (!files_.empty()) {
    // A copy, because the entry is popped from files_ before the loop moves on.
    const File file = files_.back();
    size_t length = 0;
    char* bytes = load_regular_file(file.path.c_str(), &length, kMaxUploadSize);
    if (!bytes) {
      log_info(kLogFeedback, "FEEDBACK: uploading of \"%s\" -  failed to load file, error = %d", file.name.c_str(),
               errno);
      // An unreadable file is skipped, neither sent nor deleted, and the upload goes on.
      files_.pop_back();
      continue;
    }
    Vector<uint8_t> body;
    body.append(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(length));
    free(bytes);
    const qstring url = UploadUrl(file, files_.size());
    log_debug(kLogFeedback, "FEEDBACK: uploading \"%s\" to \"%s\"", file.path.c_str(), loggable_url(url).c_str());
    const Answer answer = transport(url.c_str(), body);
    // A pack or a report is tried once, whatever its answer.
    if (is_temporary(file.name)) unlink(file.path.c_str());
    // Only 200 and 302 count as success. Any other answer ends the upload, and the files still
    // queued are neither sent nor deleted.
    if (answer.status != 200 && answer.status != 302) {
      log_info(kLogFeedback, "FEEDBACK: failure - error(%d), http response(%d): %s", answer.code, answer.status,
               answer.error.empty() ? "An unknown error occurred." : answer.error.c_str());
      files_.pop_back();
      return false;
    }
    files_.pop_back();
  }
  log_debug(kLogFeedback, "FEEDBACK: feedback was successfully sent");
  return true;
}

FeedbackSender::Answer FeedbackSender::SendThroughClient(const char* url, Vector<uint8_t>& body, int64_t wait_ms) {
  PendingAnswer pending;
  pending.done = CreateEvent(false, false);
  DownloadURLStruct* request = DownloadURLData::create();
  request->body = std::move(body);
  URLConnection* connection;
  {
    NetworkLock lock;
    // pending lives on this stack, so this function must not return while an answer could still
    // arrive; the time-out branch aborts under the same lock.
    connection = open_url_connection(url, &pending, on_answer, request, true, false, false);
    // A diagnostic pack can be large: its upload keeps to the user's limits
    // as the transfers do.
    if (connection && global_bandwidth_channels().global)
      connection->AddBandwidthChannel(global_bandwidth_channels().global, false);
  }
  // This function's reference to the request is released whether or not a connection was opened.
  request->release();
  if (!connection) {
    // Without a connection the status stays as initialised and only the error text is set.
    pending.answer.error = "the request could not be started";
  } else if (!WaitForEvent(pending.done, wait_ms)) {
    NetworkLock lock;
    // The answer may have come just now; otherwise the request ends here
    // and no answer follows.
    if (!pending.answered) {
      connection->Abort();
      pending.answer.code = ETIMEDOUT;
      pending.answer.error = "no answer in time";
    }
  }
  CloseHandle(pending.done);
  return pending.answer;
}

namespace {

struct LeftPacks {
  qstring directory;
  qstring url;
  std::vector<qstring> names;
};

void* left_packs_thread(void* arg) {
  auto* job = static_cast<LeftPacks*>(arg);
  for (const qstring& name : job->names) {
    const qstring path = string_fmt("%s/%s", job->directory.c_str(), name.c_str());
    size_t length = 0;
    // A file that cannot be read is still deleted below.
    char* bytes = load_regular_file(path.c_str(), &length, kMaxUploadSize);
    if (bytes) {
      Vector<uint8_t> body;
      body.append(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(length));
      free(bytes);
      FeedbackSender::Answer answer = FeedbackSender::SendThroughClient(job->url.c_str(), body, kLeftPackWaitMs);
      // Only 200 counts as taken here, where Upload also accepts 302.
      if (answer.status != 200)
        log_info(kLogFeedback, "FEEDBACK: a feedback pack left by an earlier run was not taken: http response(%d): %s",
                 answer.status, answer.error.c_str());
    }
    // Each pack gets one try, so that a pack the server refuses is not sent
    // again at every start.
    unlink(path.c_str());
  }
  delete job;
  g_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

bool UploadLeftFeedback() {
  auto* job = new LeftPacks;
  job->directory = directory_of_storage();
  // Only files matching "*.fbc" in the storage folder are picked up, in byte order after the sort.
  get_directory_entries(job->names, job->directory.c_str(), "*.fbc");
  std::sort(job->names.begin(), job->names.end(),
            [](const qstring& a, const qstring& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  if (job->names.empty()) {
    delete job;
    return false;
  }
  const qstring base = get_update_server();
  // Without an update server the packs stay on disk for a later start.
  if (base.empty()) {
    log_info(kLogFeedback, "FEEDBACK: %d feedback pack(s) of an earlier run wait for an update server",
             static_cast<int>(job->names.size()));
    delete job;
    return false;
  }
  // The "%%" in the format leaves a literal "%20" in the URL.
  job->url =
      string_fmt("%s/feedback.php?pl=%s&cl=Corvenloft%%20Sync&v=%s", base.c_str(), GetPlatformName(), kVersionNumber);
  g_running.fetch_add(1);
  // The count follows the same rule as Start: it is raised before the thread and undone if the
  // thread cannot start.
  if (create_detached_thread(left_packs_thread, job) != 0) {
    log_info(kLogFeedback, "FEEDBACK: no thread for the packs of an earlier run");
    g_running.fetch_sub(1);
    delete job;
    return false;
  }
  return true;
}
