// Conditions the user interface shows for as long as they last: no tracker
// connection (11), no network (12), no tracker list (13) and a clock too far
// from a remote one (300). Codes of the error table.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

// What the warnings are computed from; the sync manager supplies it.
class ActiveWarningsSource {
 public:
  virtual ~ActiveWarningsSource() = default;
  virtual bool TrackerClientEnabled() = 0;
  // At least one tracker connection is in its connected state.
  virtual bool AnyTrackerConnected() = 0;
  virtual bool HasFolders() = 0;
  // No folder-configuration entry is in use while still unresolved.
  virtual bool AllFolderConfigListsAvailable() = 0;
  // The current reachability of the network-state object.
  virtual bool NetworkReachable() = 0;
};

class ActiveWarnings {
 public:
  ActiveWarnings() = default;
  void SetSource(ActiveWarningsSource* source);

  void SetNetworkAvailable(bool available);
  void UpdateNetwork();
  // Recomputes warnings 11 and 13.
  void Update();
  std::set<int32_t> Refresh();
  bool Has(int32_t code);
  // Offset = seconds clock - remote time; -1 keeps the old offset.
  void SetTimeOffset(int64_t remote_time);
  // Adds 300 when "sync_max_time_diff" is positive and the offset exceeds
  // half of it; never removed while the process runs.
  void CheckTimeDifference();
  int32_t TimeOffset() const;

 private:
  void Set(int32_t code, bool present);

  mutable std::mutex mutex_;
  ActiveWarningsSource* source_ = nullptr;
  std::set<int32_t> warnings_;
  int32_t clock_offset_ = 0;
};
