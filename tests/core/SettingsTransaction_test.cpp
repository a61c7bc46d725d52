// Settings transactions: result codes and their API texts, the legacy and
// the transactional kinds, duplicates and outside writes.
#include "core/SettingsTransaction.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/settings_support.h"

namespace {

using Changes = std::vector<std::pair<const char*, const char*>>;

// Creates the transaction and then calls Add once for each pair, in the given order, so record i
// of the result belongs to change i. from_outside defaults to true, which is the case in which the
// read-only install_time key is refused.
std::unique_ptr<SettingsTransaction> make(int kind, const Changes& changes, bool from_outside = true) {
  auto t = SettingsTransaction::Create(kind, from_outside);
  for (auto& [name, value] : changes) t->Add(name, value);
  return t;
}

// Collects the result code of each record in record order, so a test can compare the whole outcome
// of Check against a single vector.
std::vector<int> results(const SettingsTransaction& t) {
  std::vector<int> out;
  for (auto& r : t.records()) out.push_back(r->result);
  return out;
}

SockAddr requester(const char* text) { return SockAddr::parse(text); }

}  // namespace

using SettingsTransactionTest = SettingsTest;

TEST_F(SettingsTransactionTest, RecordCodes) {
  SockAddr client = requester("10.1.2.3");
  struct Case {
    const char* name;
    const char* value;
    bool from_outside;
    int code;
  };
  // Each row gives one change and the code it must get. bind_port "80" is a range error, but "x"
  // is a domain error, so a value that does not parse is kept apart from one that parses but is
  // out of bounds. install_time is read-only only when the change comes from outside.
  const Case cases[] = {
      {"bind_port", "80", true, kRecordRangeError},   {"bind_port", "x", true, kRecordDomainError},
      {"bind_port", "8080", true, kRecordAcceptable}, {"no.such.key", "1", true, kRecordUnrecognized},
      {"install_time", "5", true, kRecordReadOnly},   {"install_time", "5", false, kRecordAcceptable},
      {"lsd", "maybe", true, kRecordDomainError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    auto t = make(SettingsTransaction::kLegacy, {{c.name, c.value}}, c.from_outside);
    t->Check(&client);
    // Each transaction holds exactly one change, so Check must leave exactly one record.
    ASSERT_EQ(t->records().size(), 1u);
    EXPECT_EQ(t->records()[0]->result, c.code);
  }
}

TEST_F(SettingsTransactionTest, ResultTexts) {
  const std::pair<int, const char*> texts[] = {
      {-1, "other error"}, {0, "acceptable"},  {1, "unrecognized"}, {2, "read-only"},    {3, "duplicate"},
      {4, "domain error"}, {5, "range error"}, {6, "other error"},  {64, "other error"},
  };
  // Codes 0 to 5 each have their own text. Any other code, whether negative (-1) or above 5 (6,
  // 64), gives "other error".
  for (auto& [code, text] : texts) EXPECT_STREQ(SettingRecord::ResultText(code), text) << code;
}

TEST_F(SettingsTransactionTest, TransactionalCommitsOnlyWhenAllAreAcceptable) {
  auto t = make(SettingsTransaction::kTransactional, {{"webui.port", "9000"}, {"no.such.key", "1"}});
  // One unrecognized key rejects the whole transactional kind. The acceptable webui.port record is
  // not applied either, so the port keeps the fixture's 8888.
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kRejected);
  EXPECT_EQ(results(*t), (std::vector<int>{kRecordAcceptable, kRecordUnrecognized}));
  EXPECT_EQ(g_webui_settings.port, 8888);

  t = make(SettingsTransaction::kTransactional, {{"webui.port", "9000"}, {"max_ul_rate", "5"}});
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kCommittable);
  t->Commit();
  EXPECT_EQ(g_webui_settings.port, 9000);
  EXPECT_EQ(g_settings.max_ul_rate, 5);
}

TEST_F(SettingsTransactionTest, LegacyCommitsTheAcceptableRecords) {
  // For the legacy kind, one acceptable record is enough for kCommittable. Commit then applies
  // only that record: bind_port stays 0 because "80" was a range error.
  auto t = make(SettingsTransaction::kLegacy, {{"webui.port", "9000"}, {"no.such.key", "1"}, {"bind_port", "80"}});
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kCommittable);
  EXPECT_EQ(results(*t), (std::vector<int>{kRecordAcceptable, kRecordUnrecognized, kRecordRangeError}));
  t->Commit();
  EXPECT_EQ(g_webui_settings.port, 9000);
  EXPECT_EQ(g_settings.bind_port, 0);

  t = make(SettingsTransaction::kLegacy, {{"no.such.key", "1"}});
  // A legacy transaction with no acceptable record at all is rejected.
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kRejected);
}

TEST_F(SettingsTransactionTest, DuplicatesRejectTheTransactionalKind) {
  // from_outside is false here. The first log_size record is acceptable and the second is marked
  // duplicate, which rejects the transaction, so log_size keeps the fixture's 100.
  auto t = make(SettingsTransaction::kTransactional, {{"log_size", "1"}, {"log_size", "2"}}, false);
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kRejected);
  EXPECT_EQ(results(*t), (std::vector<int>{kRecordAcceptable, kRecordDuplicate}));
  EXPECT_EQ(g_settings.log_size, 100);

  // The legacy kind does not look for them: the last one wins.
  t = make(SettingsTransaction::kLegacy, {{"log_size", "1"}, {"log_size", "6000000000"}}, false);
  // 6000000000 does not fit in 32 bits; it lands whole in the 64-bit log_size.
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kCommittable);
  t->Commit();
  EXPECT_EQ(g_settings.log_size, 6000000000LL);
}

TEST_F(SettingsTransactionTest, CheckAndCommitOnlyInTheirStates) {
  // Each call made in the wrong state bumps assert_failed_count: a Commit after a rejection and a
  // second Check. That is why the count must rise by exactly two.
  uint64_t asserts = assert_failed_count();
  auto t = make(SettingsTransaction::kTransactional, {{"no.such.key", "1"}});
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kRejected);
  t->Commit();
  EXPECT_EQ(t->Check(nullptr), SettingsTransaction::kRejected);
  EXPECT_EQ(assert_failed_count(), asserts + 2);
  // Create refuses kind 2 and returns nullptr.
  EXPECT_EQ(SettingsTransaction::Create(2, true), nullptr);
}
