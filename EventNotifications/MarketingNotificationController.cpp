// The message fetch (see MarketingNotificationController.h).
#include "EventNotifications/MarketingNotificationController.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/MarketingEventNotification.h"
#include "EventNotifications/NotificationBase.h"
#include "foundation/BencJson.h"
#include "foundation/DebugOptions.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/ParsedURL.h"
#include "net/URLRequest.h"
#include "reports/Stat.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/StateSaveRequest.h"

namespace {

constexpr uint32_t kLogMask = 0x80000;

}  // namespace

// Takes the answer on the network thread. The request holds it weakly, so
// an answer that comes after the keeper went is dropped; the sync thread
// reads the body only once `fetching` is off.
class MarketingNotificationController::Receiver : public IHTTPResponseHandler {
 public:
  // Runs on the network thread. Every path ends with fetching off, so the next Tick can take the
  // body.
  void OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A negative byte count is treated as an empty body.
    const size_t length = body.count > 0 ? static_cast<size_t>(body.count) : 0;
    // A transport error or a missing status is logged with code 1; an unexpected status is logged
    // with code 0.
    if (!error.empty() || info.status <= 0) {
      log_info(kLogMask, "Fetch marketing messages failure: error(%d), http response(%d): %s", 1, info.status,
               error.empty() ? "An unknown error occurred." : error.c_str());
    } else if (info.status == 200 || (info.status == 302 && length > 0)) {
      received.append(reinterpret_cast<const char*>(body.begin()), length);
    } else {
      log_info(kLogMask, "Fetch marketing messages failure: error(%d), http response(%d): %s", 0, info.status,
               "An unknown error occurred.");
    }
    // Cleared last, under the mutex, so a reader that sees fetching off also sees the whole body.
    fetching = false;
  }

  std::mutex mutex;
  std::string received;
  bool fetching = false;
};

MarketingNotificationController::MarketingNotificationController(EventNotificationsController& keeper)
    : keeper_(keeper), receiver_(std::make_shared<Receiver>()) {}

MarketingNotificationController::~MarketingNotificationController() = default;

void MarketingNotificationController::LoadState(const BencEntity* dict) {
  if (dict && dict->is_dict()) {
    // A negative time is damage: it counts as never.
    auto take = [dict](const char* key, int64_t* field) {
      const BencEntity* v = dict->find(key);
      if (*field == 0 && v && v->is_int() && v->as_int64() > 0) *field = v->as_int64();
    };
    take("_downloaded", &downloaded_);
    take("_download_attempted", &attempted_);
    take("_last_message_id", &last_message_id_);
  }
  // Set even without a dictionary, so Tick starts working after any load.
  loaded_ = true;
}

void MarketingNotificationController::SaveState(BencEntity& out) const {
  out.init_dict();
  out.set_int64("_downloaded", downloaded_);
  out.set_int64("_download_attempted", attempted_);
  out.set_int64("_last_message_id", last_message_id_);
}

bool MarketingNotificationController::fetching() const {
  std::lock_guard<std::mutex> lock(receiver_->mutex);
  return receiver_->fetching;
}

bool MarketingNotificationController::IsFetchDue() const {
  NotificationsHost& host = keeper_.host();
  if (!host.IsStateLoaded() || !g_settings.gui_run || !host.GetMasterFolder() || fetching()) return false;
  const int64_t now = NotificationsNow();
  // With downloaded 1000, a fetch is not due at now 87400 (difference 86400), but it is at 87401,
  // provided the last try was more than 3600 seconds ago. Every try sets the attempt time, so each
  // fetch waits at least an hour.
  if (now - downloaded_ <= kFetchPeriod || now - attempted_ <= kRetryPeriod) return false;
  // Without a usable update server there is no one to ask (said once).
  return !get_update_server().empty();
}

void MarketingNotificationController::Tick() {
  // Ticks are counted even before the state is loaded.
  ticks_++;
  if (!loaded_) return;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(receiver_->mutex);
    // The body is taken only once the fetch has finished. The swap empties the receiver, so each
    // body is processed once.
    if (!receiver_->fetching) body.swap(receiver_->received);
  }
  if (!body.empty()) {
    ProcessBody(body);
    // No new fetch starts in the same tick that processes an answer.
    return;
  }
  if (IsFetchDue()) Fetch();
}

void MarketingNotificationController::Fetch() {
  const qstring base = get_update_server();
  if (base.empty()) return;
  // "lid" carries the highest message id taken so far.
  const qstring url =
      string_fmt("%s/promo/p.php?%s&lid=%Ld", base.c_str(), Stat::BaseQuery().c_str(), last_message_id_);
  // The attempt time is set before the request, so even a request that fails to start waits the
  // retry period.
  attempted_ = NotificationsNow();
  log_info(kLogMask, "Fetching marketing information from server:  %s", ParsedURL::LogText(url.c_str()).c_str());
  {
    std::lock_guard<std::mutex> lock(receiver_->mutex);
    // The old body is cleared and the flag is set before the request starts, so a quick answer on
    // the network thread finds fetching on.
    receiver_->received.clear();
    receiver_->fetching = true;
  }
  DownloadURLStruct* request = DownloadURLData::create();
  request->user_agent = "Corvenloft Sync";
  // TLS is chosen from the scheme, compared without regard to case.
  const bool tls = strncasecmp(base.c_str(), "https://", 8) == 0;
  URLConnection* started;
  {
    NetworkLock lock;
    // The network lock is held only while the connection is opened.
    started = OpenURLForHandler(url.c_str(), receiver_, request, true, false, tls);
  }
  request->release();
  // When no connection started, fetching is turned off here, because no answer will come to do it.
  if (!started) {
    log_info(kLogMask, "Fetch marketing messages failure: the request could not be started");
    std::lock_guard<std::mutex> lock(receiver_->mutex);
    receiver_->fetching = false;
  }
}

bool MarketingNotificationController::ProcessBody(const std::string& body) {
  size_t start = 0;
  // A first line starting with "begin" is skipped. Without a newline nothing remains, and decoding
  // fails.
  if (body.compare(0, 5, "begin") == 0) {
    const size_t eol = body.find('\n');
    start = eol == std::string::npos ? body.size() : eol + 1;
  }
  const size_t length = body.size() - start;
  // Every 4 input characters give at most 3 bytes, plus 4 spare bytes. For example, 10 characters
  // give 10/4*3+4 = 10 bytes of room.
  std::vector<uint8_t> decoded(length / 4 * 3 + 4);
  // An empty remainder counts as a failed decode (-1).
  const int n = length ? base64_decode(decoded.data(), decoded.size(), body.data() + start, length) : -1;
  if (n <= 0) {
    log_info(kLogMask, "Invalid content encoding from marketing message server.");
    return false;
  }
  const std::string text(reinterpret_cast<const char*>(decoded.data()), static_cast<size_t>(n));
  if (!ProcessJson(text.c_str())) {
    log_info(kLogMask, "Invalid content from marketing message server.");
    return false;
  }
  // Set only on success. A failed answer leaves the download time alone, so the next try comes
  // after the retry period.
  downloaded_ = NotificationsNow();
  RequestStateSave();
  return true;
}

bool MarketingNotificationController::ProcessJson(const char* text) {
  // A decoded NUL ends the text: the JSON reader takes C text.
  BencJson json(text, -1);
  // The parsed document is the first element of the reader's result list.
  const BencEntity* root = json.last_status() == JsonParser::kOk ? json.result().list_at(0) : nullptr;
  if (!root) {
    log_info(kLogMask, "MarketingNotificationController::ProcessJson(): Could not parse JSON marketing message: %s\n",
             text);
    return false;
  }
  // The list itself, or an object holding it as "data"; any other document
  // is not a message list and changes nothing.
  const BencEntity* list = root->is_list() ? root : root->is_dict() ? root->find("data") : nullptr;
  if (!list || !list->is_list()) return false;
  ProcessMessageList(*list);
  return true;
}

void MarketingNotificationController::ProcessMessageList(const BencEntity& list) {
  for (int64_t i = 0; i < list.list_size(); i++) {
    const BencEntity* item = list.list_at(i);
    auto message = std::make_shared<MarketingEventNotification>();
    // Items that are not dictionaries, or that fail validation, are skipped; the rest go to the
    // keeper.
    if (!item || !item->is_dict() || !message->InitFromServer(*item)) continue;
    keeper_.AddNotification(message);
    const int64_t id = static_cast<int64_t>(message->GetMessageId());
    // The highest id only ever rises here; it is kept as a signed number.
    if (id > last_message_id_) last_message_id_ = id;
  }
}
