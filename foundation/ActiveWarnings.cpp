// The set of active warnings (see ActiveWarnings.h).
#include "foundation/ActiveWarnings.h"

#include <cstdlib>

#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FoundationSettings.h"

void ActiveWarnings::SetSource(ActiveWarningsSource* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = source;
}

void ActiveWarnings::Set(int32_t code, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (present)
    warnings_.insert(code);
  else
    warnings_.erase(code);
}

// The no-network warning is present exactly while the network is unavailable.
void ActiveWarnings::SetNetworkAvailable(bool available) { Set(SE_NO_NETWORK, !available); }

void ActiveWarnings::UpdateNetwork() {
  // Without a source, the network warning keeps its last state.
  if (source_) SetNetworkAvailable(source_->NetworkReachable());
}

void ActiveWarnings::Update() {
  if (!source_) return;
  // Having no folders clears the warning even without a connection. While the tracker client is
  // disabled, the warning keeps whatever state it had.
  if (source_->TrackerClientEnabled())
    Set(SE_NO_TRACKER_CONNECTION, !(source_->AnyTrackerConnected() || !source_->HasFolders()));
  Set(SE_NO_TRACKER_LIST_ERROR, !source_->AllFolderConfigListsAvailable());
}

std::set<int32_t> ActiveWarnings::Refresh() {
  // `Update` locks inside each `Set` call, so it must run before this lock is taken.
  Update();
  std::lock_guard<std::mutex> lock(mutex_);
  return warnings_;
}

bool ActiveWarnings::Has(int32_t code) {
  Update();
  std::lock_guard<std::mutex> lock(mutex_);
  return warnings_.count(code) != 0;
}

void ActiveWarnings::SetTimeOffset(int64_t remote_time) {
  // -1 carries no remote time.
  if (remote_time == -1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The offset is positive when the local clock is ahead of the remote one.
  clock_offset_ = static_cast<int32_t>(seconds_clock() - remote_time);
}

int32_t ActiveWarnings::TimeOffset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_offset_;
}

void ActiveWarnings::CheckTimeDifference() {
  int32_t limit = foundation_settings::sync_max_time_diff();
  // A limit of zero or less turns the check off.
  if (limit <= 0) return;
  int64_t offset = TimeOffset();
  // Integer halving: with a limit of 5 the threshold is 2, so an offset of 3 or -3 adds the
  // warning. Nothing here clears it.
  if (llabs(offset) > limit / 2) Set(SE_MC_EXCESSIVE_TIME_DIFF, true);
}
