// The update check cycle (see UpdateCycle.h).
#include "startup/UpdateCycle.h"

#include <memory>

#include "DesktopUI/SyncUIListenerController.h"
#include "EventNotifications/NotificationCategories.h"
#include "EventNotifications/SyncNotification.h"
#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"
#include "runtime/CheckForUpdateSetting.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "runtime/SyncCoreListener.h"
#include "startup/crashnupdate.h"

namespace {

constexpr uint32_t kUpdateLogMask = 0x1;
// 2.3.7 as one number, as the update server knows versions.
constexpr int64_t kOwnVersion = 33751047;

}  // namespace

UpdateCycle::UpdateCycle(Calls calls, int64_t own_version) : calls_(std::move(calls)), own_version_(own_version) {}

bool UpdateCycle::checking_info() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checking_info_;
}

bool UpdateCycle::forced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forced_;
}

bool UpdateCycle::MayCheck(int64_t now) {
  if (!forced_ && !checking_info_ && !making_update_) {
    checking_info_ = true;
    info_due_ = now + 1;
    return false;
  }
  making_update_ = false;
  return true;
}

bool UpdateCycle::Launch(std::unique_lock<std::mutex>& lock) {
  // The forced mark goes with one request only.
  const bool forced = forced_;
  forced_ = false;
  // The check is started without the cycle's lock: its outcome may come
  // back on the network thread while the start still holds the network
  // lock.
  lock.unlock();
  const bool started = calls_.start && calls_.start(forced);
  lock.lock();
  if (!started) checking_info_ = false;
  return started;
}

void UpdateCycle::Setup(bool automatic, int64_t now) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!automatic) return;
  if (MayCheck(now)) Launch(lock);
}

bool UpdateCycle::CheckNow() {
  std::unique_lock<std::mutex> lock(mutex_);
  forced_ = true;
  if (!MayCheck(0)) return false;
  return Launch(lock);
}

void UpdateCycle::Tick(int64_t now) {
  bool announce = false;
  int64_t version = 0;
  qstring message;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (info_due_ != 0 && now >= info_due_) {
      info_due_ = 0;
      if (MayCheck(now)) Launch(lock);
    }
    if (has_news_) {
      has_news_ = false;
      announce = true;
      version = news_version_;
      message = news_message_;
    }
  }
  if (announce && calls_.announce) calls_.announce(version, message);
}

void UpdateCycle::OnCheckDone(bool replied, int64_t newest, const qstring& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  checking_info_ = false;
  if (!replied || newest <= own_version_) return;
  has_news_ = true;
  news_version_ = newest;
  news_message_ = message;
}

namespace {

// "2.3.7" of a version number.
qstring version_text(int64_t v) {
  return string_fmt("%d.%d.%d", static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                    static_cast<int>(v & 0xFFFF));
}

void announce_update(int64_t version, const qstring& message) {
  // The server's text is shown as text; a click opens only the main window,
  // never an address the server named.
  qstring text =
      message.empty() ? string_fmt(LocalizeString("Version %s is available."), version_text(version).c_str()) : message;
  auto notification = std::make_shared<SyncNotificationOpenMainWindow>(
      NotificationCategoryText(NotificationCategory::kActionNotifications), LocalizeString("Update available"), text,
      "", 0);
  log_info(kUpdateLogMask, "Update check: version %s is announced", version_text(version).c_str());
  SyncUIListenerController::GetInstance()->OnShowNotification(notification);
}

bool start_check(bool forced) {
  NetworkLock lock;
  // The request holds its handler only weakly: the check is kept here until
  // the next one replaces it, so that its answer reaches the record.
  static std::shared_ptr<UpdateCheck>* running = new std::shared_ptr<UpdateCheck>();
  *running = UpdateCheck::Create(&get_update_info(), [](bool replied) {
    const UpdateInfo& info = get_update_info();
    ProcessUpdateCycle().OnCheckDone(replied, UpdateInfo::GetVersion(info), UpdateInfo::GetMessage(info));
  });
  return (*running)->Start(forced);
}

// Follows the seconds tick for the cycle.
class UpdateCycleTicker : public SyncCoreListener {
 public:
  void OnSecondsTick(int64_t now) override { ProcessUpdateCycle().Tick(now); }
};

}  // namespace

UpdateCycle& ProcessUpdateCycle() {
  static UpdateCycle* cycle = new UpdateCycle({start_check, announce_update}, kOwnVersion);  // lives to the end
  return *cycle;
}

void StartUpdateCycle() {
  static UpdateCycleTicker* ticker = new UpdateCycleTicker();  // registered to the end
  SyncManager* manager = SyncManager::Instance();
  manager->AddListener(ticker, "UpdateCycle");
  ProcessUpdateCycle().Setup(IsCheckForUpdateEnabled(), seconds_clock());
}
