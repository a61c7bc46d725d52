// The weekly bandwidth schedule that a management policy can set: hourly
// rules that turn into the download and upload rate settings and into the
// sync manager's uploads-blocked and downloads-blocked flags.
#pragma once

#include <cstdint>

class BencEntity;

// What the schedule drives besides the rate settings: the blocked flags of
// the sync manager, which pass them on to every folder.
class BandwidthTarget {
 public:
  virtual ~BandwidthTarget() = default;
  virtual bool UploadsBlocked() const = 0;
  virtual void SetUploadsBlocked(bool blocked) = 0;
  virtual bool DownloadsBlocked() const = 0;
  virtual void SetDownloadsBlocked(bool blocked) = 0;
};

// Runs on the sync thread under the core lock, like the management client
// that sets its rules.
class Scheduler {
 public:
  static constexpr int kDays = 7;  // 0 Monday .. 6 Sunday
  static constexpr int kHours = 24;
  // A limit: -1 unlimited, 0 blocked, else a rate for the rate settings.
  struct Rule {
    int32_t download = -1;
    int32_t upload = -1;
  };

  // Disabled, no hour applied yet, every limit -1.
  Scheduler();
  // Not owned; must outlive the scheduler's use. Null: only the rates change.
  void SetTarget(BandwidthTarget* target) { target_ = target; }

  // Replaces the rules by a list of dictionaries {"day", "start", "end",
  // "down_limit", "up_limit"} and enables the schedule; the next tick applies
  // the current hour. Hours start to end - 1 of the day take the rule; later
  // dictionaries win. A dictionary whose day is not 0..6, or whose hours are
  // not 0 <= start < end <= 24, is logged and ignored.
  void SetRules(const BencEntity& list);
  // When enabled: every limit back to -1, disabled, and the rule (-1, -1)
  // applied once.
  void Disable();
  // Once a second: when enabled and the local hour of the seconds clock has
  // changed, applies that day's and hour's rule.
  void Tick();

  bool enabled() const { return enabled_; }
  Rule rule(int day, int hour) const { return rules_[day][hour]; }

 private:
  void Reset();
  void Apply(int32_t download, int32_t upload);

  BandwidthTarget* target_ = nullptr;
  bool enabled_ = false;
  int last_hour_ = -1;
  Rule rules_[kDays][kHours];
};
