// The sync history's bounded list (see HistoryList.h).
#include "reports/HistoryList.h"

#include "foundation/bencoding.h"
#include "reports/SyncLogController.h"

namespace {

struct Walk {
  HistoryBounds bounds;
  BencEntity* list = nullptr;
  int64_t count = 0;
};

bool AddEvent(const SyncLogController::Event& e, void* context) {
  auto* w = static_cast<Walk*>(context);
  const HistoryBounds& b = w->bounds;
  // Each bound below 1 is ignored; an event before either bound is skipped with true, so the walk
  // goes on to older events.
  bool taken = (b.start < 1 || e.timestamp >= b.start) && (b.start_id < 1 || e.id >= b.start_id);
  if (!taken) return true;
  BencEntity* item = w->list->list_append_dict();
  item->set_int64("time", e.timestamp);
  item->set_int64("id", e.id);
  item->set_string("msg", e.msg.data(), static_cast<int64_t>(e.msg.size()));
  w->count++;
  // False once `length` events were taken: with length 2 the second taken event makes count 2 and
  // ends the walk; length 0 or less never ends it.
  return b.length <= 0 || w->count < b.length;
}

}  // namespace

void ListHistory(const HistoryBounds& bounds, BencEntity& list) {
  Walk walk{bounds, &list, 0};
  if (!list.is_list()) list.init_list();
  SyncLogController::Instance()->ForEachEvent(AddEvent, &walk);
}
