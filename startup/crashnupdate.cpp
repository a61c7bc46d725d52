// The update check's address, request and reply record.
#include "startup/crashnupdate.h"

#include <cstring>

#include "core/LanguageFiles.h"
#include "foundation/DebugOptions.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "net/ParsedURL.h"
#include "platform/OSInfo.h"

namespace {

constexpr uint32_t kUpdateLogMask = 0x1;

// A missing key gives an empty string; StoreReply has already made sure that present ones are
// strings.
qstring text_of(const BencEntity& dict, const char* key) {
  const BencEntity* v = dict.find(key);
  return v ? v->get_string_decoded() : qstring();
}

}  // namespace

UpdateInfo::UpdateInfo() { reply_.init_dict(); }

UpdateInfo& get_update_info() {
  static UpdateInfo* info = new UpdateInfo();  // read until the process ends
  return *info;
}

qstring UpdateInfo::GetUpdateUrl() {
  qstring url = get_update_server();
  // The path is added only to a configured server, so an empty base stays empty and callers take
  // empty as no server.
  if (!url.empty()) url += "/cfu.php";
  return url;
}

qstring UpdateInfo::GetUpdateHost() {
  qstring base = get_update_server();
  const char* sep = strstr(base.c_str(), "://");
  if (!sep) {
    if (!base.empty()) log_info(kUpdateLogMask, "Update check: the update server has no \"://\"");
    return qstring();
  }
  return qstring(sep + 3);
}

// Through the constants: kStateNoReply has bit 24 set, so the reply is absent; kStateReply (2) has
// low byte 2 and no high bits, so it counts; kStateFailed (3) fails the low-byte test. Callers
// hold mutex_.
bool UpdateInfo::HasReply() const { return (state_ & 0xFF) != kStateFailed && (state_ & 0xFF000000u) == 0; }

uint32_t UpdateInfo::state() const {
  ScopedLock lock(mutex_);
  return state_;
}

int64_t UpdateInfo::GetVersion(const UpdateInfo& info) {
  ScopedLock lock(info.mutex_);
  return info.HasReply() ? info.reply_.get_int64("u.ver") : 0;
}

qstring UpdateInfo::GetMessage(const UpdateInfo& info) {
  ScopedLock lock(info.mutex_);
  return info.HasReply() ? text_of(info.reply_, "u.msg") : qstring();
}

qstring UpdateInfo::GetUrl(const UpdateInfo& info) {
  {
    ScopedLock lock(info.mutex_);
    // The lock is let go before the fallback, so GetUpdateUrl reads the configuration without
    // holding the record's mutex.
    if (info.HasReply()) return text_of(info.reply_, "u.url");
  }
  return GetUpdateUrl();
}

bool UpdateInfo::StoreReply(const void* bytes, size_t length) {
  BencEntity reply;
  const char* begin = static_cast<const char*>(bytes);
  // The reply is parsed into a local entity, so every failure below leaves reply_ and state_
  // untouched.
  if (!bytes || !reply.parse(begin, begin + length) || !reply.is_dict()) {
    log_info(kUpdateLogMask, "Update check: the reply is not a bencoded dictionary");
    return false;
  }
  const BencEntity* ver = reply.find("u.ver");
  const BencEntity* msg = reply.find("u.msg");
  const BencEntity* url = reply.find("u.url");
  if (!ver || !ver->is_int() || (msg && !msg->is_string()) || (url && !url->is_string())) {
    log_info(kUpdateLogMask, "Update check: the reply lacks a version or has fields of the wrong type");
    return false;
  }
  // The lock is held only for the swap, not while parsing.
  ScopedLock lock(mutex_);
  reply_ = std::move(reply);
  state_ = kStateReply;
  return true;
}

void UpdateInfo::Clear() {
  ScopedLock lock(mutex_);
  reply_.init_dict();
  state_ = kStateNoReply;
}

UpdateCheckQuery CurrentUpdateCheckQuery() {
  UpdateCheckQuery q;
  // Until the built-in strings are ready, the language sent is "en".
  q.language = BuiltinStringsReady() ? GetCurrentLanguageCode() : qstring("en");
  q.os_version = GetOSVersion().c_str();
  return q;
}

qstring BuildUpdateCheckUrl(const UpdateCheckQuery& query, bool forced) {
  qstring url = UpdateInfo::GetUpdateUrl();
  if (url.empty()) return url;
  // A forced check puts "forced=1" first; the loop then writes "b=..." onward, with '&' before
  // every pair but the first.
  url += forced ? "?forced=1&" : "?";
  const struct {
    const char* key;
    // References into `query`, which outlives the loop.
    const qstring& value;
  } params[] = {
      {"b", query.build_kind},      {"lang", query.language}, {"pl", query.platform},
      {"sysver", query.os_version}, {"v", query.version},
  };
  bool first = true;
  for (const auto& p : params) {
    if (!first) url += '&';
    first = false;
    url += p.key;
    url += '=';
    url += url_encode(p.value.c_str());
  }
  return url;
}

std::shared_ptr<UpdateCheck> UpdateCheck::Create(UpdateInfo* info, Done done) {
  // The constructor is private, so make_shared cannot reach it; the object must still be owned by
  // a shared_ptr for weak_from_this in Start to work.
  return std::shared_ptr<UpdateCheck>(new UpdateCheck(info, std::move(done)));
}

bool UpdateCheck::Start(bool forced) {
  qstring url = BuildUpdateCheckUrl(CurrentUpdateCheckQuery(), forced);
  // Without a configured server no host is asked.
  if (url.empty()) {
    log_info(kUpdateLogMask, "Update check: no update server is configured");
    return false;
  }
  log_info(kUpdateLogMask, "Update check: %s", ParsedURL::LogText(url.c_str()).c_str());
  bool tls = strncmp(url.c_str(), "https://", 8) == 0;
  return OpenURLForHandler(url.c_str(), weak_from_this(), nullptr, true, false, tls) != nullptr;
}

void UpdateCheck::OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) {
  if (!error.empty() || info.status != 200) {
    log_info(kUpdateLogMask, "Update check failed: http response(%d): %s", info.status,
             error.empty() ? "no error text" : error.c_str());
    if (done_) done_(false);
    return;
  }
  // A negative count is passed on as length 0.
  const bool stored = info_->StoreReply(body.begin(), static_cast<size_t>(body.count < 0 ? 0 : body.count));
  if (stored) log_info(kUpdateLogMask, "Update check: newest version %Ld", UpdateInfo::GetVersion(*info_));
  // done_ learns whether the reply was stored, not only whether one came.
  if (done_) done_(stored);
}
