// Usage statistics: counters and events that the core reports, and the
// statistics' own part of the core state file ("stat"). Sending them to a
// statistics server belongs to the sender; until one exists events are only
// counted and the sender is always idle.
#pragma once

#include <cstdint>

#include "foundation/bencoding.h"

class SyncSerializer;

class Stat {
 public:
  // Start-up timing reports (sent once, when the times are known).
  static void TryReportStartupPerformance() {}
  // The state kept in the core state file; null or not a dictionary: empty.
  static void LoadState(const BencEntity* dict);
  // Writes the "stat" value (a dictionary).
  static void Save(SyncSerializer& out);

  static void SendInstallEvent();
  static void SendUpgradeEvent(const char* old_version);
  static void SendShutdownEvent();
  static void SendEvent(const char* category, const char* action);
  static void Tick() {}
  // No request is in flight, or the last one started more than 5 s ago.
  static bool IsIdle() { return true; }

  // Counters the core grows.
  static void CountRefusedAddition();
  static void CountRefusedNesting();
  static void AddForeignUdpBytes(uint64_t bytes);
  static uint64_t RefusedAdditions();
  static uint64_t RefusedNestings();
  static uint64_t ForeignUdpBytes();
  // Counters kept in the state under their own key ("ssfs": files selected
  // for download, "ssfc": downloads of selected files cancelled), growing
  // from the totals of earlier runs.
  static void CountUsage(const char* key);
  static uint64_t UsageCount(const char* key);
  // Events reported so far (category "/" action), for the sender and tests.
  static uint64_t EventCount(const char* category, const char* action);
  static void ResetForTest();
};
