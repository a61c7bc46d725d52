// Web-interface actions on the sync thread (see WebuiActionMessage.h).
#include "http/WebuiActionMessage.h"

#include <atomic>

#include "foundation/bencoding.h"
#include "http/HttpSessionConnection.h"
#include "http/webcache.h"
#include "net/network.h"

namespace {

std::atomic<HttpActionHandler> g_handler{nullptr};

}  // namespace

void set_http_action_handler(HttpActionHandler handler) { g_handler.store(handler); }

void http_answer_unknown_action(HttpSessionConnection& c) {
  if (!c.get_param("action")) {
    c.send_invalid_request();
    return;
  }
  BencEntity reply;
  reply.init_dict();
  reply.set_string("error", "unknown function");
  reply.set_int("status", 400);
  qstring body = reply.to_json_string();
  c.send_header(body.size(), 400, "application/json; charset=utf-8", nullptr, true, true, nullptr, false);
  c.write(body.data(), body.size());
  c.finish_response();
}

SyncProcessWebuiActionMessage::SyncProcessWebuiActionMessage(HttpSessionConnection* connection)
    : hold_(connection) {}

void SyncProcessWebuiActionMessage::Execute() {
  NetworkLock lock;
  auto* c = static_cast<HttpSessionConnection*>(hold_.get());
  if (c && c->state() != kTcpClosed && !c->error()) {
    HttpActionHandler handler = g_handler.load();
    (handler ? handler : http_answer_unknown_action)(*c);
  }
  WebCache::FlushPendingEvents();
  hold_.release_locked();
}
