// Share links: the text through which a folder's owner invites someone to a
// folder. The owner's folder builds one (FormatShareLink); the receiver reads
// it (ShareLink) as outside input before a folder is made from it. A link
// carries an invitation key, so neither a link nor its key reaches a log line.
#pragma once

#include <cstdint>

#include "foundation/Version.h"
#include "foundation/templates.h"
#include "identity/LinkValue.h"
#include "sync/PeerID.h"

// What a link is built from.
struct ShareLinkParts {
  bool app_form = false;  // "qvsync://f=..." rather than "<server>#f=..."
  qstring server;         // the web form's base ("share_link_server")
  qstring name;           // the folder's name, escaped by the builder
  uint64_t size = 0;      // the folder's synced bytes
  bool size_unknown = false;
  int32_t type = 1;         // 2 for a managed key, else 1
  qstring share_id_base32;  // the folder identifier
  qstring invite_key;       // the new invitation key
  int64_t expiry = 0;       // seconds since the epoch; 0: none
};

// The whole link; empty for a web form without a server.
qstring FormatShareLink(const ShareLinkParts& parts);
// The web form's base, the setting "share_link_server". There is no built-in
// one: while it is empty web links are off, and asking logs that once per
// call (before any invitation is made for such a link).
qstring ShareLinkServer();
// The size part "&sz=...": two significant digits (truncated), a trailing
// zero moved into the power of ten; "&sz=1E3" below 1024 bytes, "&sz=0" for
// nothing. The reader turns it back into the same number.
qstring FormatLinkSize(uint64_t bytes);

class ShareLink {
 public:
  // Link types this system knows.
  static constexpr int32_t kTypeUnmanaged = 1;
  static constexpr int32_t kTypeManaged = 2;

  // Reads the link completely; error() tells whether it can be used.
  explicit ShareLink(const qstring& text);

  // No error and a known type.
  bool IsValid() const { return error_ == 0 && type_ != 0; }
  // The link carries an expiry time that has passed.
  bool IsExpired() const;

  const qstring& link() const { return link_; }
  const qstring& name() const { return name_; }
  const qstring& size_text() const { return size_text_; }
  const qstring& default_path() const { return default_path_; }
  const qstring& invite_key() const { return invite_key_; }
  const Vector<uint8_t>& folder_id() const { return folder_id_; }
  int64_t ttl() const { return ttl_; }
  const PeerID& peer_id() const { return peer_id_; }
  int32_t type() const { return type_; }
  const Version& version() const { return version_; }
  // 0, SE_SL_INVALID_LINK or SE_SL_UNSUPPORTED_VERSION.
  int32_t error() const { return error_; }
  uint64_t size() const { return size_; }

 private:
  void Parse();

  qstring link_;
  qstring name_;
  qstring size_text_;
  qstring default_path_;
  qstring invite_key_;
  Vector<uint8_t> folder_id_;
  int64_t ttl_ = 0;
  PeerID peer_id_;
  int32_t type_ = 0;
  Version version_;
  int32_t error_;
  uint64_t size_ = 0;
};

// The byte count a size text stands for: "<mantissa>E<exponent>" with a
// non-zero mantissa and a power of ten from 2 up; 0 for anything else and for
// a number beyond 64 bits.
uint64_t ParseLinkSize(const char* text);
