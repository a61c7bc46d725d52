// Delivering core events through a listener list while handlers change the
// list, and the record of the last callback used.
#include "runtime/ListenerRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/SyncCoreListener.h"

namespace {

using Registry = ListenerRegistry<SyncCoreListener>;

// Records its calls in a shared log; on a tick it may remove a registration
// (its own or another) from the list it is being called from.
struct Recorder : SyncCoreListener {
  Recorder(std::string n, std::string* log) : name(std::move(n)), log(log) {}
  void OnSecondsTick(int64_t) override {
    *log += name;
    if (list && remove) list->Remove(remove);
    remove = nullptr;
  }
  std::string name;
  std::string* log;
  Registry* list = nullptr;
  SyncCoreListener* remove = nullptr;
};

}  // namespace

TEST(ListenerRegistry, RemovalDuringADelivery) {
  struct Case {
    char remover;
    char removed;
    const char* first;   // calls of the delivery in which the removal happens
    const char* second;  // calls of the next delivery
  } cases[] = {
      {'B', 'B', "ABC", "AC"},  // itself: the walk goes on with C
      {'C', 'C', "ABC", "AB"},  // itself, last: the walk ends there
      {'A', 'C', "AB", "AB"},   // a later one: not called any more
      {'C', 'A', "ABC", "BC"},  // an earlier one: nobody is skipped
      {'A', 'B', "AC", "AC"},   // the next one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remover << " removes " << c.removed);
    std::string log;
    Recorder a("A", &log), b("B", &log), cc("C", &log);
    Recorder* by_name[] = {&a, &b, &cc};
    Registry list;
    for (Recorder* r : by_name) ASSERT_TRUE(list.Add(r, r->name.c_str()));
    Recorder* remover = by_name[c.remover - 'A'];
    remover->list = &list;
    remover->remove = by_name[c.removed - 'A'];

    list.Deliver([](SyncCoreListener* l) { l->OnSecondsTick(1); });
    EXPECT_EQ(log, c.first);
    log.clear();
    list.Deliver([](SyncCoreListener* l) { l->OnSecondsTick(2); });
    EXPECT_EQ(log, c.second);
    EXPECT_EQ(list.size(), 2u);
  }
}

TEST(ListenerRegistry, RegistrationIsPerListener) {
  std::string log;
  Recorder a("A", &log), b("B", &log);
  Registry list;
  EXPECT_TRUE(list.Add(&a, "first"));
  EXPECT_FALSE(list.Add(&a, "again"));
  EXPECT_FALSE(list.Add(nullptr, "none"));
  EXPECT_FALSE(list.Remove(&b));
  EXPECT_EQ(list.size(), 1u);

  // A copy keeps its own registrations.
  Registry copy(list);
  EXPECT_TRUE(copy.Add(&b, "second"));
  EXPECT_TRUE(list.Remove(&a));
  copy.Deliver([](SyncCoreListener* l) { l->OnSecondsTick(1); });
  EXPECT_EQ(log, "AB");
}

namespace {

// Destroys the list it is being called from (a folder removed by its own
// event, say).
struct ListDestroyer : SyncCoreListener {
  void OnSyncPaused() override {
    calls++;
    owner.reset();
  }
  std::unique_ptr<Registry> owner;
  int calls = 0;
};

struct NameCheck : SyncCoreListener {
  void OnSyncResumed() override { seen = last_used_callback_text(); }
  qstring seen;
};

}  // namespace

TEST(ListenerRegistry, AWalkEndsWhenAHandlerDestroysTheList) {
  ListDestroyer first, second;
  auto list = std::make_unique<Registry>();
  Registry* raw = list.get();
  raw->Add(&first, "first");
  raw->Add(&second, "second");
  first.owner = std::move(list);
  raw->Deliver([](SyncCoreListener* l) { l->OnSyncPaused(); });
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
}

TEST(ListenerRegistry, TheLastCallbackUsedIsNamedUntilItsRegistrationGoes) {
  NameCheck check;
  {
    Registry list;
    list.Add(&check, "SyncConfig");
    list.Deliver([](SyncCoreListener* l) { l->OnSyncResumed(); });
    char expected[64];
    snprintf(expected, sizeof expected, "Last used callback is 'SyncConfig' 0x%x",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(static_cast<SyncCoreListener*>(&check))));
    EXPECT_STREQ(check.seen.c_str(), expected);
    EXPECT_STREQ(last_used_callback_text().c_str(), expected);
  }
  EXPECT_EQ(last_delivery_record(), nullptr);
  EXPECT_TRUE(last_used_callback_text().empty());
}
