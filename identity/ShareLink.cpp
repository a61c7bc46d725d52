// Share links built and read (see ShareLink.h). The reader takes every link
// as outside input: a value that could name another place on disk is
// sanitised, keys must parse, and numbers are read without overflow.
#include "identity/ShareLink.h"

#include <cstdlib>
#include <cstring>

#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "identity/MasterFolderController.h"
#include "net/ParsedURL.h"
#include "platform/Localize.h"
#include "runtime/settings.h"
#include "transfer/SyncFileInfo.h"

namespace {

constexpr const char kAppScheme[] = "qvsync://";
constexpr size_t kAppSchemeLength = sizeof kAppScheme - 1;
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 3;
// The builder never writes a power of ten below 2 (1,024 bytes and up have at
// least three digits), and 10^20 is beyond 64 bits for any mantissa.
constexpr uint64_t kMinExponent = 2;
constexpr uint64_t kMaxExponent = 19;

// Reads a text of decimal digits only; false for anything else, an empty text
// or a value above `limit`.
bool ReadDigits(const char* begin, const char* end, uint64_t limit, uint64_t* out) {
  if (begin == end) return false;
  uint64_t value = 0;
  for (const char* p = begin; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// The app form carries its parameters straight after the scheme, with no
// path, "?" or "#", where the URL reader would take them for a host; the web
// form carries them after "#", and its server part may hold a "?" of its own.
// Both are put behind one query separator so that they reach the reader
// alike. Any other URL keeps the reader's own rule.
ParsedURL ReadParameters(const qstring& text) {
  ParsedURL url(text.c_str());
  const char* params = nullptr;
  // The scheme is read up to the first ":", in either case.
  if (url.scheme == "qvsync" && strncmp(text.c_str() + url.scheme.size(), "://", 3) == 0)
    params = text.c_str() + kAppSchemeLength;
  else if (url.valid)
    params = strchr(text.c_str(), '#');
  if (!params) return url;
  if (*params == '#') params++;
  return ParsedURL((qstring("qvsync://link/?") + params).c_str());
}

// Where a folder of that name would go: the folders' storage place, and a
// number after the name while a directory of that name is there already.
qstring DefaultPathFor(const qstring& name) {
  qstring base = MasterFolderController::GetFoldersStoragePath();
  if (base.empty() || base.back() != '/') base += '/';
  base += FolderDirectoryName(name);
  qstring path = base;
  for (int n = 1; is_directory(path.c_str()); n++) path = string_fmt("%s (%d)", base.c_str(), n);
  return path;
}

}  // namespace

uint64_t ParseLinkSize(const char* text) {
  if (!text) return 0;
  const char* e = strchr(text, 'E');
  if (!e || e == text || e[1] == '\0') return 0;
  uint64_t mantissa = 0, exponent = 0;
  if (!ReadDigits(text, e, UINT64_MAX, &mantissa) || mantissa == 0) return 0;
  if (!ReadDigits(e + 1, e + strlen(e), kMaxExponent, &exponent) || exponent < kMinExponent) return 0;
  uint64_t size = mantissa;
  for (uint64_t i = 0; i < exponent; i++) {
    if (size > UINT64_MAX / 10) return 0;
    size *= 10;
  }
  return size;
}

qstring FormatLinkSize(uint64_t bytes) {
  if (bytes == 0) return "&sz=0";
  if (bytes < 1024) return "&sz=1E3";
  uint64_t digits = bytes / 10;
  unsigned power = 1;
  while (digits > 99) {
    digits /= 10;
    power++;
  }
  if (digits % 10 == 0) {
    digits /= 10;
    power++;
  }
  return string_fmt("&sz=%lluE%u", static_cast<unsigned long long>(digits), power);
}

qstring FormatShareLink(const ShareLinkParts& parts) {
  qstring link;
  if (parts.app_form) {
    link = kAppScheme;
  } else {
    if (parts.server.empty()) return qstring();
    link = parts.server;
    // Without a path the reader would take the parameters behind "#" for
    // part of the host.
    ParsedURL server(link.c_str());
    if (server.valid && server.path.empty()) link += '/';
    link += '#';
  }
  link += "f=";
  link += url_encode(parts.name.c_str());
  link += parts.size_unknown ? qstring("&sz=0") : FormatLinkSize(parts.size);
  // Escaped like the name: a key with an address suffix holds "@" and ":",
  // and the reader decodes every value.
  link += string_fmt("&t=%d&s=%s&i=%s", int(parts.type), url_encode(parts.share_id_base32.c_str()).c_str(),
                     url_encode(parts.invite_key.c_str()).c_str());
  if (parts.expiry != 0) link += string_fmt("&e=%lld", static_cast<long long>(parts.expiry));
  link += string_fmt("&v=%d.%d", kVersionMajor, kVersionMinor);
  return link;
}

qstring ShareLinkServer() {
  if (g_settings.share_link_server.empty())
    log_info(kLogDefaultBit, "Share link: no share link server is set, web links are off");
  return g_settings.share_link_server;
}

ShareLink::ShareLink(const qstring& text) : link_(text), error_(SE_SL_INVALID_LINK) { Parse(); }

bool ShareLink::IsExpired() const { return ttl_ > 0 && ttl_ < seconds_clock(); }

void ShareLink::Parse() {
  const ParsedURL url = ReadParameters(link_);
  if (!url.valid) return;

  int64_t type = kTypeUnmanaged;
  qstring value;
  if (url.get_param("t", &value, true)) type = string_to_int64(value.c_str());

  qstring share_id, key;
  if (!url.get_param("s", &share_id, true) || !url.get_param("i", &key, true)) return;
  if (!SanitizeLinkValue(&share_id) || !SanitizeLinkValue(&key)) return;
  folder_id_ = base32_decode(share_id.c_str());
  // A link that names no folder could only make a folder that waits forever.
  if (folder_id_.empty()) return;
  invite_key_ = key;
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(key.c_str());
  if (!secret || !secret->IsValid()) return;

  if (url.get_param("p", &value, true)) {
    if (!SanitizeLinkValue(&value)) return;
    Vector<uint8_t> peer = base32_decode(value.c_str());
    if (peer.size() != static_cast<int64_t>(PeerID::kSize)) return;
    peer_id_ = PeerID(peer.begin());
  }

  if (url.get_param("e", &value, true)) {
    ttl_ = strtoll(value.c_str(), nullptr, 0);
    if (ttl_ < 0) return;
  }

  if (url.get_param("sz", &size_text_, true)) {
    SanitizeLinkValue(&size_text_);
    size_ = ParseLinkSize(size_text_.c_str());
  }

  const bool named = url.get_param("f", &name_, true);
  if (named) {
    SanitizeLinkValue(&name_);
    if (name_.empty()) name_ = LocalizeString("New folder");
    if (!IsValidFileName(name_.c_str())) return;
    default_path_ = DefaultPathFor(name_);
  }

  if (url.get_param("v", &value, true)) version_.parse(value.c_str());

  // A type of 0 or below is no link this system or an older one made.
  if (type <= 0) return;
  if (type > kTypeManaged) {
    error_ = SE_SL_UNSUPPORTED_VERSION;
    return;
  }
  if (!named) return;
  type_ = static_cast<int32_t>(type);
  error_ = 0;
}
