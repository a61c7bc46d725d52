// A message from the configured message server, shared by the user's
// devices: its id, the time it is shown from and until, and its text per
// language. The texts are data: they are answered as text, never read as
// markup here.
#pragma once

#include <map>
#include <string>

#include "EventNotifications/MdEventNotification.h"

class MarketingEventNotification : public MdEventNotification {
 public:
  MarketingEventNotification() : MdEventNotification("marketing") {}

  // One message of the server's list ("id", "start", "exp", "notification":
  // a list of {"language", "text"}): true when it has an id, both times and
  // at least one text; an element with an empty language or text stops it.
  bool InitFromServer(const BencEntity& dict);
  uint64_t GetMessageId() const { return message_id_; }
  // Texts by language code, in byte order; the first text of a code stays.
  const std::map<std::string, std::string>& Texts() const { return texts_; }

  bool IsNew() const override;
  // The text of the interface language, else the English one; with neither
  // only "data"."id" is written and the answer is kNothingToShow.
  int Serialize(BencEntity& out) const override;

 protected:
  bool SameSubject(const NotificationBase& other) const override;
  bool LoadOwn(const BencEntity& dict) override;
  int SaveOwn(BencEntity& dict) const override;

 private:
  uint64_t message_id_ = 0;
  int64_t start_ = 0;
  int64_t exp_ = 0;
  std::map<std::string, std::string> texts_;
};
