// The upload of the client history to the events server of a managed
// device: the oldest pending events, at most 30 per request and one request
// at a time, as JSON; the server's answer names the last event it stored,
// and those events are dropped. Its creator (the management client) gives
// the server's address and drives Upload from its seconds tick.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Mutex.h"
#include "net/URLRequest.h"
#include "reports/HistoryReporter.h"

class PeerID;

class EventsReporter : public IHTTPResponseHandler, public std::enable_shared_from_this<EventsReporter> {
 public:
  // A reporter for the events server at `url` whose history is read at
  // once; null (logged) for a URL that is empty, does not parse or must not
  // be used (see IsUsableURL). See HistoryReporter for the host and the
  // directory.
  static std::shared_ptr<EventsReporter> Create(const char* url, HistoryHost* host,
                                                const qstring& directory = qstring());
  ~EventsReporter() override;

  // Sends the oldest pending events unless none is pending or a request is
  // in flight; true when a request went out.
  bool Upload();
  bool UploadInFlight();
  bool Save() { return history_.Save(); }
  HistoryReporter& History() { return history_; }

  // IHTTPResponseHandler: a 200 answer with an "id" acknowledges up to it;
  // anything else keeps every event for the next upload.
  void OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) override;

  // The request body: {"peer", "events"} as JSON text. Byte strings (the
  // device id, the events' "share" and "hash") are written in lower-case
  // hexadecimal, so the text is valid JSON whatever the bytes.
  static qstring UploadBody(const PeerID& peer, const std::vector<BencEntity>& events);
  // What an answer acknowledges of a request whose highest id was `sent`:
  // the "id" of a 200 answer that is a JSON object, but never more than was
  // sent. False: every event stays.
  static bool AcknowledgedId(int status, const char* body, size_t length, int64_t sent, int64_t* id);
  // Whether the URL may carry the history: the rule of every outside
  // service's address (https, whose certificate and host name are checked;
  // plain http only to a loopback host or with "allow_plain_http").
  static bool IsUsableURL(const char* url);

 private:
  EventsReporter(const char* url, HistoryHost* host, const qstring& directory);

  HistoryReporter history_;
  qstring url_;
  Mutex mutex_;
  bool upload_in_flight_ = false;
  // The highest id of the request in flight: an answer never drops more
  // than was sent (-1: nothing was).
  int64_t last_sent_id_ = -1;
};
