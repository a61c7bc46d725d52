// The fetch of messages from the message service on the update server: at
// most once a day (once an hour after a failed try), while the state is
// loaded, the graphical interface runs and a master folder exists, it asks
// "<update server>/promo/p.php?<base query>&lid=<last message id>". The
// answer (an optional first line starting with "begin", then Base64 of a JSON
// object whose "data" holds the message list, or of the list itself) becomes
// marketing notifications through the keeper, shared by the user's devices.
// An answer that does not decode changes nothing but the time of the try.
// Its state lives under "marketing" of the notifications' state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class EventNotificationsController;

class MarketingNotificationController {
 public:
  static constexpr int64_t kFetchPeriod = 86400;
  static constexpr int64_t kRetryPeriod = 3600;

  explicit MarketingNotificationController(EventNotificationsController& keeper);
  ~MarketingNotificationController();
  MarketingNotificationController(const MarketingNotificationController&) = delete;
  MarketingNotificationController& operator=(const MarketingNotificationController&) = delete;

  // The "marketing" dictionary (null: none). Only fields still 0 take the
  // stored values; without a dictionary an earlier load stays.
  void LoadState(const BencEntity* dict);
  // "_downloaded", "_download_attempted", "_last_message_id".
  void SaveState(BencEntity& out) const;
  // Every housekeeping call: processes a received answer, or fetches when due.
  void Tick();
  uint64_t Ticks() const { return ticks_; }
  bool IsFetchDue() const;

  // An answer body as the service sends it; true when it decoded into a
  // message list (then the download time is now).
  bool ProcessBody(const std::string& body);
  // The JSON text of the message list or of an object holding it as "data".
  bool ProcessJson(const char* text);

  int64_t downloaded() const { return downloaded_; }
  int64_t attempted() const { return attempted_; }
  int64_t last_message_id() const { return last_message_id_; }
  bool fetching() const;

 private:
  class Receiver;

  void Fetch();
  void ProcessMessageList(const BencEntity& list);

  EventNotificationsController& keeper_;
  std::shared_ptr<Receiver> receiver_;
  bool loaded_ = false;
  int64_t downloaded_ = 0;
  int64_t attempted_ = 0;
  int64_t last_message_id_ = 0;
  uint64_t ticks_ = 0;
};
