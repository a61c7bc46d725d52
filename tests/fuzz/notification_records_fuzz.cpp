// Notification records of the master folder as other devices write them: the
// input is one bencoded record, built by the record factory. What it builds
// answers its API form, is the same as itself, and, once written, reads back
// into a notification that writes the same record again.
// fuzz-max-len: 4096
// fuzz-runs: 100000
#include <cstdint>
#include <string>

#include "EventNotifications/MdEventNotification.h"
#include "EventNotifications/NotificationFactory.h"
#include "foundation/bencoding.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Encoded(const BencEntity& e) {
  size_t n = 0;
  char* bytes = e.serialize(&n);
  std::string s(bytes, n);
  free(bytes);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencEntity record;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!record.parse(begin, begin + size)) return 0;
  std::shared_ptr<MdEventNotification> n = CreateEventNotificationFromRecord(record);
  if (!n) return 0;
  CHECK(!n->IsDirty());
  CHECK(n->IsSameAs(*n));
  BencEntity answer;
  int served = n->Serialize(answer);
  CHECK(served == EventNotification::kSerialized || served == EventNotification::kNothingToShow);
  CHECK(answer.is_dict() && answer.find("id") && answer.find("type") && answer.find("date"));
  n->IsNew();
  n->MustBeDeleted();

  BencEntity saved;
  saved.init_dict();
  int written = n->Save(saved);
  if (written == MdNotification::kNotReady) return 0;
  CHECK(written == 0);
  std::shared_ptr<MdEventNotification> again = CreateEventNotificationFromRecord(saved);
  CHECK(again);
  CHECK(again->GetId() == n->GetId() && again->IsSameAs(*n));
  BencEntity resaved;
  resaved.init_dict();
  CHECK(again->Save(resaved) == 0);
  CHECK(Encoded(resaved) == Encoded(saved));
  return 0;
}
