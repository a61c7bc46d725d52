// The identity register's rules: adding twice (trust only ever grows, the
// first object stays), trusted-only look-ups, the walk, dirty marks.
#include "identity/IdentityDB.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/CoreLock.h"
#include "tests/identity/test_identities.h"

namespace {

using ident_test::stored;
using ident_test::user;

TEST(IdentityDB, AddRulesTable) {
  struct Step {
    bool trusted;
    bool dirty_after;  // the record is dirty after the step (cleared before)
    bool trusted_after;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"untrusted then trusted", {{false, true, false}, {true, true, true}}},
      {"trusted then untrusted", {{true, true, true}, {false, false, true}}},
      {"untrusted twice", {{false, true, false}, {false, false, false}}},
      {"trusted twice", {{true, true, true}, {true, false, true}}},
  };
  CoreLock lock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IdentityDB db;
    int dirty_calls = 0;
    db.SetOnDirty([&] { dirty_calls++; });
    int expected_calls = 0;
    for (const Step& step : row.steps) {
      db.ClearDirty();
      // A second object for the same id: the first one stays.
      auto copy = std::make_shared<UserIdentity>(stored(*user(1), false));
      ASSERT_TRUE(db.AddIdentity(copy, step.trusted));
      const IdentityDB::IdentityDbRecord* record = db.FindRecord(user(1)->GetIdBytes());
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->dirty, step.dirty_after);
      EXPECT_EQ(record->IsTrusted(), step.trusted_after);
      expected_calls += step.dirty_after ? 1 : 0;
    }
    EXPECT_EQ(dirty_calls, expected_calls);
    int records = 0;
    db.ForEachIdentity([&](const std::shared_ptr<UserIdentity>&, bool) { return ++records, true; });
    EXPECT_EQ(records, 1);
  }
}

TEST(IdentityDB, FindAndWalk) {
  CoreLock lock;
  IdentityDB db;
  auto first = std::make_shared<UserIdentity>(stored(*user(0), false));
  ASSERT_TRUE(db.AddIdentity(first, true));
  ASSERT_TRUE(db.AddIdentity(user(1), false));
  ASSERT_TRUE(db.AddIdentity(user(2), false));
  EXPECT_FALSE(db.AddIdentity(std::make_shared<UserIdentity>(BencEntity()), true));

  // The same object is kept when the id comes again.
  ASSERT_TRUE(db.AddIdentity(user(0), true));
  EXPECT_EQ(db.FindIdentity(user(0)->GetIdBytes(), false), first);

  EXPECT_EQ(db.FindIdentity(user(1)->GetIdBytes(), false), user(1));
  EXPECT_EQ(db.FindIdentity(user(1)->GetIdBytes(), true), nullptr);
  // The text form: Base32 with the blanks and hyphens people type.
  std::string text = user(0)->GetId().c_str();
  text.insert(4, "-");
  text.insert(10, " ");
  EXPECT_EQ(db.FindIdentity(text.c_str(), true), first);
  EXPECT_EQ(db.FindIdentity(user(3)->GetId().c_str(), false), nullptr);

  // Id order, and a walk that stops at its first false visits one record.
  std::vector<std::string> ids;
  db.ForEachIdentity([&](const std::shared_ptr<UserIdentity>& identity, bool) {
    ids.push_back(std::string(reinterpret_cast<const char*>(identity->GetIdBytes().begin()), 32));
    return true;
  });
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]);
  int visited = 0;
  db.ForEachIdentity([&](const std::shared_ptr<UserIdentity>&, bool) { return ++visited, false; });
  EXPECT_EQ(visited, 1);
}

}  // namespace
