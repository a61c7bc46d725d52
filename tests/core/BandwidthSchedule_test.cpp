// The bandwidth schedule: rules applied at the first tick of each local hour
// to the rate settings and the blocked flags, disabling, and the refusal of
// rules that do not fit the week's table.
#include "core/BandwidthSchedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "runtime/settings.h"
#include "tests/common/log_capture.h"

namespace {

class FakeTarget : public BandwidthTarget {
 public:
  bool UploadsBlocked() const override { return up; }
  void SetUploadsBlocked(bool b) override {
    up = b;
    up_calls++;
  }
  bool DownloadsBlocked() const override { return down; }
  void SetDownloadsBlocked(bool b) override {
    down = b;
    down_calls++;
  }
  bool up = false, down = false;
  int up_calls = 0, down_calls = 0;
};

// Local wall time of 2024-01-01 (a Monday) plus days, at hour:minute.
int64_t local_time(int day_offset, int hour, int minute = 0) {
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 1 + day_offset;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

struct RuleRow {
  int day, start, end, down, up;
};

BencEntity rules(const std::vector<RuleRow>& rows) {
  BencEntity list;
  list.init_list();
  for (const RuleRow& r : rows) {
    BencEntity* d = list.list_append_dict();
    d->set_int("day", r.day);
    d->set_int("start", r.start);
    d->set_int("end", r.end);
    d->set_int("down_limit", r.down);
    d->set_int("up_limit", r.up);
  }
  return list;
}

int32_t rate(const char* name) {
  char* t = Settings::GetText(Settings::FindByName(name), false, true);
  int32_t v = t ? atoi(t) : -999;
  free(t);
  return v;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::ResetForTest();
    sched.SetTarget(&target);
  }
  void TearDown() override { Settings::ResetForTest(); }
  FakeClock clock;
  FakeTarget target;
  Scheduler sched;
};

TEST_F(SchedulerTest, AppliesTheRuleOfEachHourOnce) {
  sched.SetRules(rules({{0, 9, 17, 100, 0}}));
  clock.set_wall_seconds(local_time(0, 9));
  sched.Tick();
  EXPECT_TRUE(target.up);
  EXPECT_FALSE(target.down);
  EXPECT_EQ(rate("max_dl_rate"), 100);
  EXPECT_EQ(rate("max_ul_rate"), 0);

  // Within the hour nothing is applied again, even after a manual change.
  Settings::SetFromNumber(Settings::FindByName("max_dl_rate"), 5);
  clock.set_wall_seconds(local_time(0, 9, 59));
  sched.Tick();
  EXPECT_EQ(rate("max_dl_rate"), 5);
  EXPECT_EQ(target.up_calls, 1);

  clock.set_wall_seconds(local_time(0, 17));
  sched.Tick();
  EXPECT_FALSE(target.up);
  EXPECT_EQ(rate("max_dl_rate"), 0);
  EXPECT_EQ(rate("max_ul_rate"), 0);
  EXPECT_EQ(target.up_calls, 2);
  EXPECT_EQ(target.down_calls, 0);  // the flag never changed
}

TEST_F(SchedulerTest, DayOfTheWeekStartsOnMonday) {
  // Sunday is day 6; a rule for Sunday 0-24 does not touch Monday.
  sched.SetRules(rules({{6, 0, 24, 0, 250}}));
  clock.set_wall_seconds(local_time(6, 23));
  sched.Tick();
  EXPECT_TRUE(target.down);
  EXPECT_EQ(rate("max_ul_rate"), 250);
  clock.set_wall_seconds(local_time(7, 0));
  sched.Tick();
  EXPECT_FALSE(target.down);
}

TEST_F(SchedulerTest, NewRulesApplyAtTheNextTickAndLaterRulesWin) {
  clock.set_wall_seconds(local_time(2, 12));
  sched.Tick();  // disabled: nothing
  EXPECT_EQ(target.up_calls + target.down_calls, 0);
  sched.SetRules(rules({{2, 10, 14, 300, 400}, {2, 12, 13, 500, 600}}));
  sched.Tick();
  EXPECT_EQ(rate("max_dl_rate"), 500);
  EXPECT_EQ(rate("max_ul_rate"), 600);
  EXPECT_EQ(sched.rule(2, 11).download, 300);
  EXPECT_EQ(sched.rule(2, 14).download, -1);
}

TEST_F(SchedulerTest, DisableUnblocksOnceAndClearsRates) {
  sched.SetRules(rules({{0, 0, 24, 0, 0}}));
  clock.set_wall_seconds(local_time(0, 3));
  sched.Tick();
  ASSERT_TRUE(target.up && target.down);
  sched.Disable();
  EXPECT_FALSE(sched.enabled());
  EXPECT_FALSE(target.up || target.down);
  EXPECT_EQ(rate("max_dl_rate"), 0);
  EXPECT_EQ(rate("max_ul_rate"), 0);
  int calls = target.up_calls + target.down_calls;
  sched.Disable();  // already disabled: nothing
  clock.set_wall_seconds(local_time(0, 4));
  sched.Tick();
  EXPECT_EQ(target.up_calls + target.down_calls, calls);
}

TEST_F(SchedulerTest, RulesOutsideTheTableAreRefusedAndLogged) {
  LogCapture log;
  // Each bad rule would otherwise apply to Monday 9:00 (day 0, hour 9) or
  // write outside the table.
  sched.SetRules(rules({
      {7, 9, 10, 0, 0},
      {-1, 9, 10, 0, 0},
      {0, -1, 10, 0, 0},
      {0, 9, 25, 0, 0},
      {0, 10, 9, 0, 0},
      {0, 9, 9, 0, 0},
      {0, 9, 10, -2, 0},
      {0, 9, 10, 0, -7},
      {2147483647, 0, 24, 0, 0},
  }));
  EXPECT_EQ(log.Count("Scheduler: ignored rule"), 9);
  for (int d = 0; d < Scheduler::kDays; d++)
    for (int h = 0; h < Scheduler::kHours; h++) {
      EXPECT_EQ(sched.rule(d, h).download, -1) << d << " " << h;
      EXPECT_EQ(sched.rule(d, h).upload, -1) << d << " " << h;
    }
  // The edges of the table are accepted.
  sched.SetRules(rules({{0, 0, 1, 10, 11}, {6, 23, 24, 12, 13}}));
  EXPECT_EQ(sched.rule(0, 0).download, 10);
  EXPECT_EQ(sched.rule(6, 23).upload, 13);
  clock.set_wall_seconds(local_time(0, 9));
  sched.Tick();
  EXPECT_FALSE(target.up || target.down);
}

}  // namespace
