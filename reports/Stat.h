// Usage statistics: counters of the device's use, their part of the core
// state file ("stat"), and named events sent to the configured statistics
// server as GET requests whose query carries the event's JSON text in
// Base64. Events raised before the core runs are queued and go out at the
// first tick after it does; "startup" once a run and "checkin" once a day
// carry the usage record. Nothing is sent while "send_statistics" is off or
// no usable "statistics_server" is set. Also gives the base query that the
// update check, the feedback upload and the message fetch send along.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class SyncSerializer;

// What the layers above tell the statistics about the device: the facts of
// the usage record and the state of the core. Every member may be empty.
struct StatFolderFacts {
  int64_t synced_files = 0;
  bool selective = false;
  char standard_dir = 0;  // "H", "D", "V", "M", "L", "P", "S" or 0
  char key_kind = 0;      // secret-based key: "R", "W", "E"; else 0
  char access = 0;        // certificate-based: "N", "R", "W", "O"; else 0
};

struct StatUsageFacts {
  std::vector<StatFolderFacts> folders;
  int32_t peers = 0;         // distinct peers over the folders
  int32_t users = 0;         // distinct users of those peers
  bool recent_peer = false;  // one connected now or seen within a day
  int32_t md_devices = -1;   // devices of the master folder; -1: none
};

struct StatHost {
  // The state file is loaded, the core runs and is not shutting down.
  std::function<bool()> core_running;
  // The interface language's code ("en" when not given).
  std::function<qstring()> language;
  // A management client exists (build kind "it").
  std::function<bool()> managed;
  // The user identity's number ("uid"); false without an identity.
  std::function<bool(uint64_t*)> user_number;
  // The usage record's facts (taken under the core lock by the host).
  std::function<bool(StatUsageFacts*)> usage;
  // Whether the application was started minimized (no start-up timings).
  std::function<bool()> started_minimized;
};

class Stat {
 public:
  static constexpr int32_t kSourceBasic = 2000;
  static constexpr int32_t kSourceShareLink = 2002;

  // Replaces the host (an empty one: nothing is known above).
  static void SetHost(StatHost host);

  // "b=...&lang=...&pl=...&sysver=...&v=..." in key order, each value
  // URL-escaped, without a leading "?" or "&".
  static qstring BaseQuery();
  // "it" while a management client exists, else "sync".
  static qstring BuildKind();

  // Start-up timings: each is recorded once (wall seconds; ua a text), and
  // the "syncPerformance" event goes out once all are known.
  enum Timing { kCoreLoadStarted, kMainWindowShown, kUiLoaded, kCoreLoaded, kUiFirstData };
  static void SetTiming(Timing which, int64_t seconds);
  static void SetUserAgent(const char* ua);
  static void TryReportStartupPerformance();

  // The "stat" dictionary of the core state file (null or not a dictionary:
  // empty); `file` is the whole state file, whose older top-level
  // "directTotal" and "relayTotal" count when there is no "stat".
  static void LoadState(const BencEntity* dict, const BencEntity* file = nullptr);
  // Writes the "stat" value (a dictionary).
  static void Save(SyncSerializer& out);

  // An event (category = its name); `data` is copied. With `with_usage` the
  // usage record joins the data when the event is sent at once.
  static void SendEvent(const char* category, const char* action, const BencEntity* data, bool with_usage = false,
                        int32_t source = kSourceBasic);
  static void SendEvent(const char* category, const char* action);
  static void SendInstallEvent();
  static void SendUpgradeEvent(const char* old_version);
  // The last event of a run; IsIdle then waits for its request.
  static void SendShutdownEvent();
  // Once a second from the core: the queue's flush, "startup" and "checkin".
  static void Tick();
  // No request is pending, or more than 5 s passed since the shutdown event.
  static bool IsIdle();
  static int32_t PendingRequests();

  // Share links and selective sync.
  static uint32_t GetLinkId(const char* link);
  static int64_t RoundSize(int64_t size);
  static void ReportShareLinkCreated(const char* link, const char* type, const char* access, int64_t expiry,
                                     bool approvals, int64_t uses_limit, int64_t size, bool managed);
  static void ReportShareLinkAdded(const char* link, bool added, const char* reason);
  static void ReportShareLinkApproved(const char* link, bool approved);
  static void ReportModeChanged(bool selective, bool clear_contents);
  // At most one "fileAction" per 300 seconds.
  static void ReportFileAction(const char* action);
  static void ReportMasterFolderCreated(const char* kind);

  // Counters the core grows.
  static void CountRefusedAddition();  // "eaf": refused for its key
  static void CountRefusedNesting();   // "enf": refused for its path
  static void AddForeignUdpBytes(uint64_t bytes);
  static void AddTransferredBytes(uint64_t bytes);
  static uint64_t RefusedAdditions();
  static uint64_t RefusedNestings();
  static uint64_t ForeignUdpBytes();
  // Counters kept in the state under their own key ("ssfs": files selected
  // for download, "ssfd": selected downloads finished, "ssfc": selected
  // downloads cancelled), growing from the totals of earlier runs.
  static void CountUsage(const char* key);
  static uint64_t UsageCount(const char* key);
  // Events raised so far (category "/" action), for tests.
  static uint64_t EventCount(const char* category, const char* action);
  // The usage record as it would be sent now (tests).
  static void AddUsageRecord(BencEntity& data);
  static void ResetForTest();
};
