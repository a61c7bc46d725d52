// Tests of the notification list: sameness on add, order, release on clear.
#include "foundation/EventNotificationList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Test element that counts live instances through *alive, so the test can see when the list drops
// one; two Notes are the same when their ids are equal.
struct Note : EventNotification {
  Note(std::string id, int* alive) : id(std::move(id)), alive(alive) { ++*alive; }
  ~Note() override { --*alive; }
  bool IsSame(const std::shared_ptr<EventNotification>& other) const override {
    auto* o = dynamic_cast<const Note*>(other.get());
    return o && o->id == id;
  }
  std::string id;
  int* alive;
};

// Joins the ids in the order for_each visits them, each followed by a space.
std::string ids(const EventNotificationList& list) {
  std::string s;
  list.for_each([&](const std::shared_ptr<EventNotification>& n) { s += static_cast<const Note*>(n.get())->id + " "; });
  return s;
}

TEST(EventNotificationList, AddsOnlyWhatNoElementCallsTheSame) {
  int alive = 0;
  {
    EventNotificationList list;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.add(std::make_shared<Note>("a", &alive)));
    EXPECT_TRUE(list.add(std::make_shared<Note>("b", &alive)));
    // The second "a" is refused and not stored, so its only owner is the temporary shared_ptr, and
    // it is destroyed at the end of this statement.
    EXPECT_FALSE(list.add(std::make_shared<Note>("a", &alive)));
    EXPECT_TRUE(list.add(std::make_shared<Note>("c", &alive)));
    EXPECT_EQ(ids(list), "a b c ");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(alive, 3);  // the refused one was released

    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(list.add(std::make_shared<Note>("a", &alive)));
    EXPECT_EQ(ids(list), "a ");
  }
  EXPECT_EQ(alive, 0);  // the list releases its elements when it goes
}

}  // namespace
