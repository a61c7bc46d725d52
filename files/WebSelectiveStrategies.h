// The strategies of a selective folder without placeholders (switched off,
// or a shell that cannot show them): a file not selected does not exist on
// this device, and neither do folders, links and empty files nobody asked
// for. Selecting an entry brings the folders down to it; a local deletion
// only stops the entry from being wanted here. Everything else is the
// read-write or read-only rule.
#pragma once

#include "files/ReadOnlyStrategy.h"
#include "files/ReadWriteStrategy.h"

class WebSelectiveStrategyBase {
 public:
  explicit WebSelectiveStrategyBase(SyncFilesController* controller) : web_owner_(controller) {}

  bool SelectForDownload(SyncFileEntry* entry);
  void RemoveFromDevice(SyncFileEntry* entry, bool from_all_devices);
  // A new or recreated remote entry starts unwanted; others keep this
  // device's selection.
  static void ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote);
  // The folder has just become selective: what is present stays selected,
  // the rest stops being wanted, and every entry's disk state is looked at.
  void ResetSelection();

 private:
  SyncFilesController* web_owner_;
};

// Both classes alike over their rules for everything else.
template <class Rules>
class WebSelectiveStrategy : public Rules, public WebSelectiveStrategyBase {
 public:
  explicit WebSelectiveStrategy(SyncFilesController* controller)
      : Rules(controller), WebSelectiveStrategyBase(controller) {}

  bool SelectForDownload(SyncFileEntry* entry) override { return WebSelectiveStrategyBase::SelectForDownload(entry); }
  // Never propagated.
  void OnLocalRemove(const qstring&, SyncFileEntry* entry) override {
    if (entry) this->RemoveEntry(entry, false);
  }
  void OnSelectiveModeChanged() override { ResetSelection(); }
  void RemoveFromDevice(SyncFileEntry* entry, bool all) override {
    WebSelectiveStrategyBase::RemoveFromDevice(entry, all);
  }
  void CancelDownload(SyncFileEntry*) override {}
  void ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote) override {
    WebSelectiveStrategyBase::ApplyRemoteSelection(local, remote);
  }
  bool IsSelective() const override { return true; }
  bool CreatesUnselectedEntries() const override { return false; }
};

class WebSelectiveRWStrategy final : public WebSelectiveStrategy<ReadWriteStrategy> {
 public:
  using WebSelectiveStrategy::WebSelectiveStrategy;
};

class WebSelectiveROStrategy final : public WebSelectiveStrategy<ReadOnlyStrategy> {
 public:
  using WebSelectiveStrategy::WebSelectiveStrategy;
};
