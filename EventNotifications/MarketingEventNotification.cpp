// Server message records (see MarketingEventNotification.h).
#include "EventNotifications/MarketingEventNotification.h"

#include "foundation/bencoding.h"

namespace {

// The length is taken from the entity, so the text may hold NUL bytes. A null or non-string entity
// gives an empty string.
std::string Bytes(const BencEntity* e) {
  size_t length = 0;
  const char* bytes = e && e->is_string() ? e->get_bytes(&length) : nullptr;
  return bytes ? std::string(bytes, length) : std::string();
}

}  // namespace

bool MarketingEventNotification::InitFromServer(const BencEntity& dict) {
  if (!dict.is_dict()) return false;
  message_id_ = static_cast<uint64_t>(dict.get_int64("id"));
  start_ = dict.get_int64("start");
  exp_ = dict.get_int64("exp");
  // The date moves forward to the start time. For example, date 100 and start 500 give date 500.
  if (date_ < start_) date_ = start_;
  const BencEntity* list = dict.find("notification");
  if (!list || !list->is_list()) return false;
  for (int64_t i = 0; i < list->list_size(); i++) {
    const BencEntity* item = list->list_at(i);
    // Elements that are not dictionaries are skipped. An empty text or language in a dictionary
    // element rejects the whole message.
    if (!item->is_dict()) continue;
    std::string text = Bytes(item->find("text")), language = Bytes(item->find("language"));
    if (text.empty() || language.empty()) return false;
    // emplace keeps the first text of a language, so a later duplicate is ignored.
    texts_.emplace(language, text);
  }
  // The message expires at its own end time instead of the default lifetime counted from its date.
  // The record is marked to be written again.
  expiry_ = exp_;
  MarkDirty();
  return message_id_ > 0 && start_ > 0 && exp_ > 0 && !texts_.empty();
}

// Shown only between its start and end, inclusive, and while not used.
bool MarketingEventNotification::IsNew() const { return ShownBetween(start_, exp_); }

bool MarketingEventNotification::SameSubject(const NotificationBase& other) const {
  return static_cast<const MarketingEventNotification&>(other).message_id_ == message_id_;
}

// Missing keys keep their current values, while a key of the wrong type rejects the record. A
// record without "notification" loads with no texts.
bool MarketingEventNotification::LoadOwn(const BencEntity& dict) {
  int64_t id = 0;
  if (!ReadInt(dict, "messageId", &id) || !ReadInt(dict, "start", &start_) || !ReadInt(dict, "exp", &exp_))
    return false;
  message_id_ = static_cast<uint64_t>(id);
  const BencEntity* list = dict.find("notification");
  if (!list) return true;
  if (!list->is_list()) return false;
  for (int64_t i = 0; i < list->list_size(); i++) {
    const BencEntity* item = list->list_at(i);
    if (!item->is_dict()) return false;
    const BencEntity* language = item->find("language");
    const BencEntity* text = item->find("text");
    if ((language && !language->is_string()) || (text && !text->is_string())) return false;
    // An absent language or text is stored as an empty string.
    texts_.emplace(Bytes(language), Bytes(text));
  }
  return true;
}

int MarketingEventNotification::SaveOwn(BencEntity& dict) const {
  WriteInt(dict, "messageId", static_cast<int64_t>(message_id_));
  WriteInt(dict, "start", start_);
  WriteInt(dict, "exp", exp_);
  // The list is erased and rebuilt, so it holds exactly the current texts.
  dict.erase("notification");
  BencEntity* list = dict.set_list("notification");
  for (const auto& [language, text] : texts_) {
    BencEntity* item = list->list_append_dict();
    item->set_string("language", language.data(), static_cast<int64_t>(language.size()));
    item->set_string("text", text.data(), static_cast<int64_t>(text.size()));
  }
  return 0;
}

int MarketingEventNotification::Serialize(BencEntity& out) const {
  SerializeCommon(out);
  BencEntity* data = out.set_dict("data");
  data->set_int64("id", static_cast<int64_t>(message_id_));
  const auto& language = GetNotificationServices().language;
  // Without a language function the code "en" is used directly. For example, with "de" and only an
  // "en" text, the English text is chosen.
  auto found = texts_.find(language ? std::string(language().c_str()) : std::string("en"));
  if (found == texts_.end()) found = texts_.find("en");
  if (found == texts_.end()) return kNothingToShow;
  data->set_string("text", found->second.data(), static_cast<int64_t>(found->second.size()));
  data->set_int64("start", start_);
  data->set_int64("exp", exp_);
  return kSerialized;
}
