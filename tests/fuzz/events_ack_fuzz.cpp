// The events server's answer to an upload of the client history. The
// server is untrusted: whatever it answers may drop only events it was sent,
// oldest first, and every other event stays in order. Input: a status choice,
// the number of pending events, then the answer's body.
// fuzz-max-len: 4096
// fuzz-runs: 20000
#include <cstdint>
#include <string>
#include <vector>

#include "reports/EventsReporter.h"
#include "reports/EventsStorage.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const int kStatuses[] = {200, 200, 200, 500, 404, 0};
  const int status = kStatuses[in.byte() % (sizeof kStatuses / sizeof kStatuses[0])];
  const int64_t pending = 1 + in.byte() % 64;
  const std::string body = in.rest();

  // Few enough to stay in memory: no file is written.
  EventsStorage storage("/nonexistent/");
  for (int64_t id = 0; id < pending; id++) {
    BencEntity e;
    e.init_dict();
    e.set_int64("id", id);
    storage.Add(std::move(e));
  }
  const std::vector<BencEntity> sent = storage.Take();
  CHECK(!sent.empty() && sent.size() <= EventsStorage::kTakeLimit);
  const int64_t highest = sent.back().get_int64("id", -1);

  int64_t id = -1;
  int64_t dropped = 0;
  if (EventsReporter::AcknowledgedId(status, body.data(), body.size(), highest, &id)) {
    CHECK(status == 200);
    CHECK(id <= highest);
    storage.Acknowledge(id);
    dropped = id < 0 ? 0 : id + 1;
  }
  CHECK(storage.Total() == pending - dropped);
  const std::vector<BencEntity> left = storage.Take(100);
  CHECK(static_cast<int64_t>(left.size()) == pending - dropped);
  for (size_t i = 0; i < left.size(); i++) CHECK(left[i].get_int64("id", -1) == dropped + static_cast<int64_t>(i));
  return 0;
}
