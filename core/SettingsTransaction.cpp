// Checking and committing batches of settings changes by name.
#include "core/SettingsTransaction.h"

#include <cstring>
#include <set>
#include <string>

#include "foundation/templates.h"
#include "net/AddressList.h"

namespace {

// Validation codes of Settings::ValidateValue as record results.
int record_result(int validation) {
  // Each Settings validation code maps to exactly one record code. Any other code asserts and is
  // reported as an invalid type.
  switch (validation) {
    case kSettingOk: return kRecordAcceptable;
    case kSettingNotNumber: return kRecordDomainError;
    case kSettingOutOfRange: return kRecordRangeError;
    case kSettingReadOnly: return kRecordReadOnly;
    case kSettingInvalidType: return kRecordInvalidType;
    default: qv_assert(false); return kRecordInvalidType;
  }
}

}  // namespace

namespace SettingsTransaction_Private {

// The legacy kind runs no duplicate check. Two records for one name can therefore both be
// acceptable, and Commit stores them in the order added, so the later value is the one that
// remains.
class LegacySettingsTransaction : public SettingsTransaction {
 public:
  explicit LegacySettingsTransaction(bool from_outside) : SettingsTransaction(kLegacy, from_outside) {}

 protected:
  bool ChecksDuplicates() const override { return false; }
  // Unknown or invalid records are simply not committed.
  void ValidateAll(const SockAddr* requester) override {
    // Only records that are still unchecked are validated, and one acceptable record is enough.
    // Example: "a" unrecognized, "b" and "c" acceptable gives kCommittable, and Commit then stores
    // "b" and "c" only. If none is acceptable, the state is still kUnchecked after the loop and
    // becomes kRejected, which is also the result for an empty transaction.
    for (auto& r : records_)
      if (r->result == kRecordUnchecked && r->Validate(requester) == kRecordAcceptable) state_ = kCommittable;
    if (state_ == kUnchecked) state_ = kRejected;
  }
};

class TransactionalSettingsTransaction : public SettingsTransaction {
 public:
  explicit TransactionalSettingsTransaction(bool from_outside) : SettingsTransaction(kTransactional, from_outside) {}

 protected:
  bool ChecksDuplicates() const override { return true; }
  // Every record must be acceptable.
  void ValidateAll(const SockAddr* requester) override {
    for (auto& r : records_) {
      // A record already marked (unrecognized at construction, or a duplicate) rejects the
      // transaction without being validated. The loop continues after a rejection so that each
      // remaining record still gets its own result for the reply.
      if (r->result != kRecordUnchecked || r->Validate(requester) != kRecordAcceptable) state_ = kRejected;
    }
    // The state is still unchecked here only when there was no duplicate and every record was
    // acceptable. An empty transactional batch is therefore committable.
    if (state_ == kUnchecked) state_ = kCommittable;
  }
};

}  // namespace SettingsTransaction_Private

SettingRecord::SettingRecord(const char* name_text, const char* value_text, bool outside)
    : name(name_text),
      value(value_text),
      id(Settings::FindByName(name_text)),
      result(kRecordUnchecked),
      from_outside(outside) {
  // An unknown name is settled here. Neither kind's ValidateAll validates it again, because both
  // validate unchecked records only.
  if (id == kNoSetting) result = kRecordUnrecognized;
}

// The requester is unused here; the "webui.restrict" override is what looks at it.
int SettingRecord::Validate(const SockAddr*) {
  result = record_result(Settings::ValidateValue(id, value.c_str(), from_outside));
  return result;
}

const char* SettingRecord::ResultText(int result) {
  switch (result) {
    case kRecordAcceptable: return "acceptable";
    case kRecordUnrecognized: return "unrecognized";
    case kRecordReadOnly: return "read-only";
    case kRecordDuplicate: return "duplicate";
    case kRecordDomainError: return "domain error";
    case kRecordRangeError: return "range error";
    default: return "other error";
  }
}

int SettingsTransaction_Private::WebuiRestrictSettingRecord::Validate(const SockAddr* requester) {
  // The lockout test runs only on a value that already passed ordinary validation. Otherwise that
  // first result stands.
  if (SettingRecord::Validate(requester) != kRecordAcceptable) return result;
  // A list that the requester itself does not pass would lock it out.
  if (!requester) {
    // With no requester to test against, the value counts as a lockout.
    qv_assert(false);
    result = kRecordLocksOutRequester;
  } else if (!address_in_list(*requester, value.c_str())) {
    result = kRecordLocksOutRequester;
  }
  return result;
}

std::unique_ptr<SettingsTransaction> SettingsTransaction::Create(int kind, bool from_outside) {
  if (kind == kLegacy) return std::make_unique<SettingsTransaction_Private::LegacySettingsTransaction>(from_outside);
  if (kind == kTransactional)
    return std::make_unique<SettingsTransaction_Private::TransactionalSettingsTransaction>(from_outside);
  // Any other kind asserts and yields null.
  qv_assert(false);
  return nullptr;
}

void SettingsTransaction::Add(const char* name, const char* value) {
  // Only the exact, case-sensitive name "webui.restrict" gets the record that also tests the
  // requester. A null name skips the comparison.
  if (name && strcmp(name, "webui.restrict") == 0)
    records_.push_back(std::make_unique<SettingsTransaction_Private::WebuiRestrictSettingRecord>(value, from_outside_));
  else
    records_.push_back(std::make_unique<SettingRecord>(name, value, from_outside_));
}

int SettingsTransaction::Check(const SockAddr* requester) {
  qv_assert(state_ == kUnchecked);
  // A second Check asserts and just returns the state already reached.
  if (state_ != kUnchecked) return state_;
  if (ChecksDuplicates()) {
    // The first occurrence of a name stays unchecked, and every later one is marked duplicate and
    // rejects the whole batch. Example: "a", "b", "a" marks the third record kRecordDuplicate.
    std::set<std::string> seen;
    for (auto& r : records_)
      if (!seen.insert(r->name.c_str()).second) {
        r->result = kRecordDuplicate;
        state_ = kRejected;
      }
  }
  ValidateAll(requester);
  return state_;
}

void SettingsTransaction::Commit() {
  qv_assert(state_ == kCommittable);
  // Outside kCommittable nothing is stored. In the legacy kind, the acceptable records stored may
  // be only a subset of those added.
  if (state_ != kCommittable) return;
  for (auto& r : records_)
    if (r->result == kRecordAcceptable) Settings::SetFromText(r->id, r->value.c_str());
}
