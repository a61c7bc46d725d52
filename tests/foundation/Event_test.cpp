// Events: manual and automatic reset, time-outs on the process clock, many
// waiters, and closing events and descriptors through one call.
#include "foundation/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "tests/foundation/thread_support.h"

namespace {

// Thread body that records whether WaitForEvent reported a signal and how many microseconds of
// process clock it took, then bumps the shared counter the test spins on; the counter is bumped
// last, so the fields are filled by the time the test sees the new count.
struct Waiter {
  Waiter(Event* e, int64_t ms, std::atomic<int>* r) : event(e), timeout_ms(ms), returned(r) {}
  Event* event;
  int64_t timeout_ms;
  std::atomic<int>* returned;
  bool signalled = false;
  uint64_t waited_us = 0;
  Thread thread;

  static void* run(void* p) {
    auto* w = static_cast<Waiter*>(p);
    uint64_t start = get_microseconds64();
    w->signalled = WaitForEvent(w->event, w->timeout_ms);
    w->waited_us = get_microseconds64() - start;
    (*w->returned)++;
    return nullptr;
  }
  void start() { ASSERT_TRUE(thread.start(run, this)); }
};

}  // namespace

TEST(Event, SignalledBeforeTheWait) {
  struct Case {
    bool manual;
    bool second_wait_signalled;
  };
  // A manual event stays signalled after a successful wait, so a second zero-time wait also
  // succeeds; an automatic event is reset by the first wait. ResetEvent clears either kind.
  for (Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.manual);
    Event* e = CreateEvent(c.manual, false);
    EXPECT_FALSE(WaitForEvent(e, 0));
    SetEvent(e);
    EXPECT_TRUE(WaitForEvent(e, 0));
    EXPECT_EQ(WaitForEvent(e, 0), c.second_wait_signalled);
    ResetEvent(e);
    EXPECT_FALSE(WaitForEvent(e, 0));
    EXPECT_TRUE(CloseHandle(e));
  }
  // The four-argument form with an initial state of true is signalled from the start, so even an
  // unbounded wait (-1) returns at once.
  Event* initially_set = CreateEvent(nullptr, false, true, nullptr);
  EXPECT_TRUE(WaitForEvent(initially_set, -1));
  EXPECT_TRUE(CloseHandle(initially_set));
}

// Time-outs run on the fake clock: the test advances it in 100 ms steps until the waiter returns,
// and the waiter's own measured wait comes to at least the full 1000 ms.
TEST(Event, TimeOutFollowsTheFakeClock) {
  FakeClock clock;
  std::atomic<int> returned{0};

  // Signalled after 900 of its 1000 ms: no time-out has happened yet.
  Event* e = CreateEvent(false, false);
  Waiter early{e, 1000, &returned};
  early.start();
  clock.advance_ms(900);
  SetEvent(e);
  ASSERT_TRUE(spin_until([&] { return returned.load() == 1; }));
  early.thread.join();
  EXPECT_TRUE(early.signalled);

  // Never signalled: returns once the fake time has passed the time-out, and
  // an automatic-reset event is left unsignalled.
  Waiter late{e, 1000, &returned};
  late.start();
  ASSERT_TRUE(spin_until([&] {
    clock.advance_ms(100);
    return returned.load() == 2;
  }));
  late.thread.join();
  EXPECT_FALSE(late.signalled);
  EXPECT_GE(late.waited_us, 1000000u);
  CloseHandle(e);
}

// With no fake clock, a 20 ms wait on an unset event really takes at least 20000 microseconds.
TEST(Event, TimeOutOnTheRealMonotonicClock) {
  Event* e = CreateEvent(true, false);
  uint64_t start = get_microseconds64();
  EXPECT_FALSE(WaitForEvent(e, 20));
  EXPECT_GE(get_microseconds64() - start, 20000u);
  CloseHandle(e);
}

// Eight threads wait with no time-out; a single SetEvent on a manual event wakes them all, and a
// zero-time wait afterwards still succeeds.
TEST(Event, ManualResetReleasesEveryWaiterAndStaysSignalled) {
  Event* e = CreateEvent(true, false);
  std::atomic<int> returned{0};
  std::vector<Waiter*> waiters;
  for (int i = 0; i < 8; i++) {
    waiters.push_back(new Waiter{e, -1, &returned});
    waiters.back()->start();
  }
  SetEvent(e);
  for (Waiter* w : waiters) {
    w->thread.join();
    EXPECT_TRUE(w->signalled);
    delete w;
  }
  EXPECT_TRUE(WaitForEvent(e, 0));
  CloseHandle(e);
}

// Each SetEvent on an automatic event wakes one of the four waiters; the spin waits until the
// count equals the signal number before signalling again, so no signal lands on an event that is
// already set.
TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  FakeClock clock;
  Event* e = CreateEvent(false, false);
  std::atomic<int> returned{0};
  std::vector<Waiter*> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.push_back(new Waiter{e, 1000, &returned});
    waiters.back()->start();
  }
  for (int signal = 1; signal <= 3; signal++) {
    SetEvent(e);
    ASSERT_TRUE(spin_until([&] { return returned.load() == signal; }));
  }
  // The fourth waiter times out.
  ASSERT_TRUE(spin_until([&] {
    clock.advance_ms(100);
    return returned.load() == 4;
  }));
  int signalled = 0;
  for (Waiter* w : waiters) {
    w->thread.join();
    signalled += w->signalled;
    delete w;
  }
  EXPECT_EQ(signalled, 3);
  EXPECT_FALSE(WaitForEvent(e, 0));
  CloseHandle(e);
}

// CloseHandle on an integer descriptor returns false and leaves the event count alone; a null
// handle and SetEvent(nullptr) each add one failed assertion to the count.
TEST(Event, CloseHandleTellsEventsFromDescriptors) {
  int64_t before = event_count();
  Event* e = CreateEvent(false, false);
  EXPECT_EQ(event_count(), before + 1);
  EXPECT_FALSE(CloseHandle(5));  // a descriptor: the caller closes it
  EXPECT_EQ(event_count(), before + 1);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_EQ(event_count(), before);

  uint64_t reports = assert_failed_count();
  EXPECT_FALSE(CloseHandle(0));
  SetEvent(nullptr);
  EXPECT_EQ(assert_failed_count(), reports + 2);
}
