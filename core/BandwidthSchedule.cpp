// Applying the weekly bandwidth schedule to the rate settings and the blocked
// flags, one hour at a time.
#include "core/BandwidthSchedule.h"

#include <ctime>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "runtime/settings.h"

namespace {

void set_rate(const char* name, int32_t limit) {
  SettingId id = Settings::FindByName(name);
  if (id == kNoSetting) return;
  Settings::SetFromNumber(id, limit == -1 ? 0 : limit);
}

}  // namespace

Scheduler::Scheduler() { Reset(); }

void Scheduler::Reset() {
  for (auto& day : rules_)
    for (Rule& r : day) r = Rule{};
}

void Scheduler::SetRules(const BencEntity& list) {
  Reset();
  enabled_ = true;
  last_hour_ = -1;
  const BencList* items = list.list_items();
  if (!items) return;
  for (const BencEntity& d : *items) {
    if (!d.is_dict()) continue;
    int32_t day = d.get_int("day");
    int32_t start = d.get_int("start");
    int32_t end = d.get_int("end");
    int32_t down = d.get_int("down_limit");
    int32_t up = d.get_int("up_limit");
    // The rules come from the management server: anything that does not
    // fit the week's table, or a limit that no rate setting accepts, is
    // refused rather than written out of bounds.
    if (day < 0 || day >= kDays || start < 0 || start >= end || end > kHours || down < -1 || up < -1) {
      log_info(0x8000,
               "Scheduler: ignored rule out of range or empty, day: %d, start: %d, end: %d, download "
               "limit: %d, upload limit: %d",
               day, start, end, down, up);
      continue;
    }
    for (int h = start; h < end; h++) rules_[day][h] = Rule{down, up};
  }
}

void Scheduler::Disable() {
  if (!enabled_) return;
  Reset();
  enabled_ = false;
  last_hour_ = -1;
  Apply(-1, -1);
}

void Scheduler::Tick() {
  if (!enabled_) return;
  time_t now = static_cast<time_t>(seconds_clock());
  struct tm local;
  if (!localtime_r(&now, &local)) return;
  if (local.tm_hour == last_hour_) return;
  const Rule& r = rules_[(local.tm_wday + 6) % 7][local.tm_hour];
  Apply(r.download, r.upload);
  last_hour_ = local.tm_hour;
}

void Scheduler::Apply(int32_t download, int32_t upload) {
  log_info(0x8000, "Scheduler: Apply rule, download limit: %d, upload limit: %d", download, upload);
  bool up_blocked = upload == 0;
  if (target_ && target_->UploadsBlocked() != up_blocked) target_->SetUploadsBlocked(up_blocked);
  if (upload != 0) set_rate("max_ul_rate", upload);
  bool down_blocked = download == 0;
  if (target_ && target_->DownloadsBlocked() != down_blocked) target_->SetDownloadsBlocked(down_blocked);
  if (download != 0) set_rate("max_dl_rate", download);
}
