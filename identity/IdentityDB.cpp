// The identity register's add, find and walk rules (see IdentityDB.h).
#include "identity/IdentityDB.h"

#include "foundation/codecs.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"

namespace {

// The raw id bytes become the map key, so records are ordered by their bytes.
std::string key_of(const Vector<uint8_t>& id) {
  return std::string(reinterpret_cast<const char*>(id.begin()), size_t(id.size()));
}

}  // namespace

// A null pointer is read as empty text rather than dereferenced.
std::shared_ptr<UserIdentity> IdentityDB::FindIdentity(const char* base32_id, bool trusted_only) const {
  return FindIdentity(base32_decode(base32_id ? base32_id : ""), trusted_only);
}

std::shared_ptr<UserIdentity> IdentityDB::FindIdentity(const Vector<uint8_t>& id, bool trusted_only) const {
  ASSERT_CORE_LOCKED();
  const IdentityDbRecord* record = FindRecord(id);
  if (!record || (trusted_only && !record->trusted)) return nullptr;
  return record->identity;
}

const IdentityDB::IdentityDbRecord* IdentityDB::FindRecord(const Vector<uint8_t>& id) const {
  auto it = records_.find(key_of(id));
  return it == records_.end() ? nullptr : &it->second;
}

bool IdentityDB::AddIdentity(const std::shared_ptr<UserIdentity>& identity, bool trusted) {
  ASSERT_CORE_LOCKED();
  // An id of any length other than kIdSize trips the assertion and leaves the map untouched.
  if (!identity || identity->GetIdBytes().size() != int64_t(UserIdentity::kIdSize)) {
    qv_assert(false);
    return false;
  }
  // try_emplace makes an empty record only when the id is absent. An existing record keeps its
  // stored identity object.
  auto [it, inserted] = records_.try_emplace(key_of(identity->GetIdBytes()));
  IdentityDbRecord& record = it->second;
  if (inserted) {
    record.identity = identity;
    record.trusted = trusted;
    MarkDirty(record);
  } else if (trusted && !record.trusted) {
    record.trusted = true;
    MarkDirty(record);
  }
  return true;
}

void IdentityDB::ForEachIdentity(const Visitor& visit) const {
  // The walk stops at the first false answer.
  for (const auto& [id, record] : records_)
    if (!visit(record.identity, record.trusted)) return;
}

// No callback fires here.
void IdentityDB::ClearDirty() {
  for (auto& [id, record] : records_) record.dirty = false;
}

// The callback fires on each insert or trust upgrade, even if the record was already dirty.
void IdentityDB::MarkDirty(IdentityDbRecord& record) {
  record.dirty = true;
  if (on_dirty_) on_dirty_();
}
