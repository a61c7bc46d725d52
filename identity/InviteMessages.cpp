// Requests to the invitations' push-proxy service and the thread messages
// that bring its answers back (see InviteMessages.h).
#include "identity/InviteMessages.h"

#include <cstdlib>
#include <cstring>

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/HttpClientConnection.h"
#include "net/URLRequest.h"
#include "platform/OSInfo.h"
#include "platform/SystemLanguage.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"

namespace {

// The program's version as the service is told it.
constexpr const char* kProgramVersion = "2.3.7.451";

void OnAnswer(void* user, const char* error, uint8_t* body, size_t length, int32_t, const HTTPResponseInfo& info) {
  auto* message = static_cast<InviteHttpResponseMessage*>(user);
  // Only a whole, plain answer of a sensible size is read at all.
  const bool failed = error != nullptr || info.status != 200 || length > kInviteProxyMaxBody;
  if (failed) {
    free(body);
    body = nullptr;
    length = 0;
  }
  message->SetResponse(body, length, failed);
  SyncMessageThread::PostMessage(message);
}

}  // namespace

qstring InvitePushProxyBase() {
  qstring base = g_settings.invite_push_proxy_server;
  while (!base.empty() && base[base.size() - 1] == '/') base.resize(base.size() - 1);
  if (base.empty()) {
    static bool told = false;
    if (!told) {
      told = true;
      log_info(kLogDefaultBit, "Invite: no push-proxy server is set - invitations do not use the push proxy");
    }
  }
  return base;
}

InviteHttpResponseMessage::~InviteHttpResponseMessage() { free(body_); }

void InviteHttpResponseMessage::SetResponse(uint8_t* body, size_t length, bool error) {
  free(body_);
  body_ = body;
  length_ = body ? length : 0;
  error_ = error;
}

void AddInviteClientParams(InviteFormParams& params) {
  params.emplace_back("platform", GetPlatformName());
  params.emplace_back("lang", GetSystemLanguage().c_str());
  params.emplace_back("version", kProgramVersion);
}

bool SendInviteProxyRequest(const char* path, const InviteFormParams& params,
                            std::unique_ptr<InviteHttpResponseMessage> done) {
  qstring base = InvitePushProxyBase();
  if (base.empty()) return false;
  qstring url = string_fmt("%s/%s", base.c_str(), path);
  NetworkLock lock;
  auto* c = new HttpClientConnection(false);
  DownloadURLData defaults;
  if (done) {
    c->Configure(defaults, done.release(), &OnAnswer, true);
  } else {
    // Nobody waits for the answer.
    c->Configure(
        defaults, nullptr,
        [](void*, const char*, uint8_t* body, size_t, int32_t, const HTTPResponseInfo&) { free(body); }, true);
  }
  c->SetURL(url.c_str());
  // The form carries the invitation key: it goes in the body, never in the
  // URL that log lines and proxies show.
  for (const auto& [name, value] : params) c->add_param(name.c_str(), value.c_str());
  c->Begin();
  return true;
}
