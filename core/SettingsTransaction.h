// Settings transactions: several key-and-text changes checked as a whole
// before anything is stored. The legacy kind commits every acceptable
// change; the transactional kind commits only when every change is
// acceptable. The result of each change stays readable for the reply.
#pragma once

#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "runtime/settings.h"

// Result codes of a record.
enum : int {
  kRecordUnchecked = -1,
  kRecordAcceptable = 0,
  kRecordUnrecognized = 1,
  kRecordReadOnly = 2,
  kRecordDuplicate = 3,
  kRecordDomainError = 4,
  kRecordRangeError = 5,
  kRecordInvalidType = 6,
  kRecordLocksOutRequester = 64,
};

// One change: a key name and its new value as text.
class SettingRecord {
 public:
  SettingRecord(const char* name, const char* value, bool from_outside);
  virtual ~SettingRecord() = default;
  SettingRecord(const SettingRecord&) = delete;
  SettingRecord& operator=(const SettingRecord&) = delete;

  // Checks the value (requester: the client address, or null); sets and
  // returns the result.
  virtual int Validate(const SockAddr* requester);

  // The text the API reports for a result code.
  static const char* ResultText(int result);

  qstring name;
  qstring value;
  SettingId id;
  int result;
  bool from_outside;
};

namespace SettingsTransaction_Private {
// "webui.restrict": also refuses a list that would lock out the requester.
class WebuiRestrictSettingRecord : public SettingRecord {
 public:
  WebuiRestrictSettingRecord(const char* value, bool from_outside)
      : SettingRecord("webui.restrict", value, from_outside) {}
  int Validate(const SockAddr* requester) override;
};
}  // namespace SettingsTransaction_Private

class SettingsTransaction {
 public:
  // Kinds and states; the kinds are SettingsTransaction_Private's
  // LegacySettingsTransaction and TransactionalSettingsTransaction.
  enum Kind : int { kLegacy = 0, kTransactional = 1 };
  enum State : int { kRejected = 0, kCommittable = 1, kUnchecked = 2 };

  // A new transaction in state kUnchecked; null (reported) for another kind.
  static std::unique_ptr<SettingsTransaction> Create(int kind, bool from_outside);
  virtual ~SettingsTransaction() = default;
  SettingsTransaction(const SettingsTransaction&) = delete;
  SettingsTransaction& operator=(const SettingsTransaction&) = delete;

  void Add(const char* name, const char* value);
  // Checks every record once (state kUnchecked only); returns the new state.
  int Check(const SockAddr* requester);
  // Stores every acceptable record in the order added (state kCommittable
  // only). Neither validates again nor logs; the caller saves the settings.
  void Commit();

  int state() const { return state_; }
  int kind() const { return kind_; }
  const std::vector<std::unique_ptr<SettingRecord>>& records() const { return records_; }

 protected:
  SettingsTransaction(int kind, bool from_outside) : kind_(kind), from_outside_(from_outside) {}
  virtual bool ChecksDuplicates() const = 0;
  virtual void ValidateAll(const SockAddr* requester) = 0;

  std::vector<std::unique_ptr<SettingRecord>> records_;
  int state_ = kUnchecked;
  int kind_;
  bool from_outside_;
};
