// The client history's upload (see EventsReporter.h).
#include "reports/EventsReporter.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "foundation/BencJson.h"
#include "foundation/OutboundAddress.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "net/ParsedURL.h"
#include "sync/PeerID.h"

namespace {

qstring lower_hex(const void* bytes, size_t length) {
  qstring text = hex_encode(bytes, length);
  // Every character goes through tolower, so the result does not depend on the letter case
  // hex_encode uses.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces a byte string under `key` by its hexadecimal text.
void hex_member(BencEntity& dict, const char* key) {
  const BencEntity* value = dict.find(key);
  // A missing key or a value that is not a byte string is left as it is.
  if (!value || !value->is_string()) return;
  size_t length = 0;
  const char* bytes = value->get_bytes(&length);
  qstring text = lower_hex(bytes, length);
  // The text is built before the erase because bytes point into the entry that the erase removes.
  dict.erase(key);
  dict.set_string(key, text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace

bool EventsReporter::IsUsableURL(const char* url) { return ParsedURL(url).valid && outbound_base_allowed(url); }

std::shared_ptr<EventsReporter> EventsReporter::Create(const char* url, HistoryHost* host, const qstring& directory) {
  if (!url || !*url) {
    log_info(4, "client history: no events server is configured, nothing is reported");
    return nullptr;
  }
  if (!IsUsableURL(url)) {
    // Only the host: the address may carry a token.
    log_error(
        "client history: the events server \"%s\" is neither https nor on this device (see \"allow_plain_http\"), "
        "nothing is reported",
        ParsedURL(url).host);
    return nullptr;
  }
  // Built with new because the constructor is private. It is held in a shared_ptr because Upload
  // hands weak_from_this to the request.
  return std::shared_ptr<EventsReporter>(new EventsReporter(url, host, directory));
}

EventsReporter::EventsReporter(const char* url, HistoryHost* host, const qstring& directory)
    : history_(host, directory), url_(url) {
  history_.Load();
}

EventsReporter::~EventsReporter() = default;

bool EventsReporter::UploadInFlight() {
  ScopedLock<Mutex> lock(mutex_);
  return upload_in_flight_;
}

qstring EventsReporter::UploadBody(const PeerID& peer, const std::vector<BencEntity>& events) {
  BencEntity body;
  body.init_dict();
  qstring peer_text = lower_hex(peer.data(), PeerID::kSize);
  body.set_string("peer", peer_text.data(), static_cast<int64_t>(peer_text.size()));
  BencEntity* list = body.set_list("events");
  for (const BencEntity& e : events) {
    // Only the copy gets hexadecimal members; the stored events keep their raw bytes for a later
    // upload.
    BencEntity copy(e);
    if (BencEntity* data = copy.get_dict("data")) {
      hex_member(*data, "share");
      hex_member(*data, "hash");
    }
    list->list_append(copy);
  }
  return body.to_json_string();
}

bool EventsReporter::AcknowledgedId(int status, const char* body, size_t length, int64_t sent, int64_t* id) {
  if (status != 200 || !body || length == 0) return false;
  BencJson json(body, static_cast<int64_t>(length));
  // The first entry of the parse result is taken as the answer; an empty result acknowledges
  // nothing.
  BencEntity* answer = json.result().list_size() > 0 ? json.result().list_at(0) : nullptr;
  if (!answer || !answer->is_dict()) return false;
  const BencEntity* value = answer->find("id");
  if (!value || !value->is_int()) return false;
  // A server that claims more than it was sent must not make events vanish
  // that it never had.
  *id = std::min(value->as_int64(), sent);
  return true;
}

bool EventsReporter::Upload() {
  if (history_.TotalEvents() == 0) return false;
  std::vector<BencEntity> events;
  {
    ScopedLock<Mutex> lock(mutex_);
    if (upload_in_flight_) return false;
    events = history_.TakeEvents(EventsStorage::kTakeLimit);
    // Example: events with ids 7 to 36 leave 36 here. A batch with no integer ids leaves -1.
    last_sent_id_ = -1;
    for (const BencEntity& e : events) last_sent_id_ = std::max(last_sent_id_, e.get_int64("id", -1));
    // The flag is set under the same lock as its check, so two ticks cannot both send a request.
    upload_in_flight_ = true;
  }
  qstring body = UploadBody(PeerID::Own(), events);
  // Not under the mutex: the answer takes it on the network thread.
  if (SendJsonRequest(url_.c_str(), weak_from_this(), body.c_str(), JsonMethod::kPost)) return true;
  // The request did not start. The events were only copied, so they stay in storage, and clearing
  // the flag lets the next tick send them again.
  ScopedLock<Mutex> lock(mutex_);
  upload_in_flight_ = false;
  return false;
}

void EventsReporter::OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) {
  int64_t sent;
  {
    ScopedLock<Mutex> lock(mutex_);
    // Only the highest sent id is read under the lock; Acknowledge runs outside it.
    sent = last_sent_id_;
  }
  if (info.status != 200)
    log_info(4, "received invalid response from events server - code: %d, message: \"%s\"", info.status, error);
  int64_t id = 0;
  if (AcknowledgedId(info.status, reinterpret_cast<const char*>(body.begin()), static_cast<size_t>(body.size()), sent,
                     &id))
    history_.Acknowledge(id);
  // The flag is cleared after Acknowledge, so the next Upload takes events that no longer include
  // the acknowledged ones.
  ScopedLock<Mutex> lock(mutex_);
  upload_in_flight_ = false;
}
