// The newsletter subscription (see Newsletter.h).
#include "http/Newsletter.h"

#include <cstdlib>
#include <cstring>

#include "foundation/DebugOptions.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/URLRequest.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

qstring NewsletterUrl(const char* email, const char* target) {
  // With no update server, the empty base comes back as the URL, and SubscribeEmail reads that as
  // nothing to send.
  qstring base = get_update_server();
  if (base.empty()) return base;
  const char* e = email ? email : "";
  // The encoder's result is released with free below; if it is null, the e-mail value is sent
  // empty.
  char* b64 = base64_encode(e, strlen(e), nullptr, false, false);
  // Escaped, so that "+", "/" and "=" of the Base64 text arrive as they are.
  qstring url = string_fmt("%s/subscribe.php?email=%s&target=%s", base.c_str(), url_encode(b64 ? b64 : "").c_str(),
                           url_encode(target ? target : "").c_str());
  free(b64);
  // The client id is added only when statistics are allowed and the id is non-null and non-empty.
  if (g_settings.send_statistics && g_settings.computer_id && *g_settings.computer_id)
    url += string_fmt("&id=%s", url_encode(g_settings.computer_id).c_str());
  return url;
}

bool SubscribeEmail(const char* email, const char* target) {
  // The setting is saved before any check, so it stays set even when no request goes out.
  g_settings.is_email_set = true;
  Settings::Save();
  qstring url = NewsletterUrl(email, target);
  if (url.empty()) {
    log_info(0x1, "Newsletter: no update server is configured, nothing sent");
    return false;
  }
  if (!network_is_initialized()) return false;
  DownloadURLStruct* request = DownloadURLData::create();
  request->user_agent = "Corvenloft Sync";
  bool sent;
  {
    NetworkLock lock;
    // The answer is not looked at: the client frees it.
    sent = open_url_connection(url.c_str(), nullptr, nullptr, request, true, false, false) != nullptr;
  }
  // The request is released whether or not the connection opened.
  request->release();
  return sent;
}

bool IsEmailSet() { return g_settings.is_email_set; }
