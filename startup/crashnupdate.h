// The update check: the address of the update service, the request that asks
// it for the newest version, and the record of its reply that the user
// interface and the API show. Nothing is downloaded or run: the reply only
// names the newest version, a message and the address to get it from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/Mutex.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "net/URLRequest.h"

class UpdateInfo {
 public:
  // State words: the reply counts as absent while the low byte is
  // kStateFailed or any bit above the low 24 is set.
  static constexpr uint32_t kStateNoReply = 0x1000000;
  static constexpr uint32_t kStateReply = 2;
  static constexpr uint32_t kStateFailed = 3;

  UpdateInfo();

  // The update server's base address followed by "/cfu.php"; empty while no
  // update server is configured.
  static qstring GetUpdateUrl();
  // The base address after "://" (host, port and path as written); empty
  // when there is none or it has no "://".
  static qstring GetUpdateHost();

  // "u.ver", or 0 while the reply is absent.
  static int64_t GetVersion(const UpdateInfo& info);
  // "u.msg", or "" while the reply is absent.
  static qstring GetMessage(const UpdateInfo& info);
  // "u.url", or the update service address while the reply is absent.
  static qstring GetUrl(const UpdateInfo& info);

  // Takes a bencoded reply: a dictionary whose "u.ver" is an integer and
  // whose "u.msg" and "u.url" are byte strings when present. False (logged,
  // the record unchanged) for anything else.
  bool StoreReply(const void* bytes, size_t length);
  // Back to "no reply" (tests).
  void Clear();
  uint32_t state() const;

 private:
  bool HasReply() const;

  mutable Mutex mutex_;
  uint32_t state_ = kStateNoReply;
  BencEntity reply_;
};

// The process-wide record.
UpdateInfo& get_update_info();

// The parameters that go with every update request.
struct UpdateCheckQuery {
  qstring build_kind = "sync";  // "it" while a management client exists
  qstring language;             // code of the language in use
  qstring platform = "linux";
  qstring os_version;            // "major.minor.patch"
  qstring version = "33751047";  // the program version 2.3.7 as one number
};
// The parameters as the process knows them now.
UpdateCheckQuery CurrentUpdateCheckQuery();
// GetUpdateUrl() followed by "?" and the parameters in key order ("b",
// "lang", "pl", "sysver", "v"), each value URL-encoded; a check the user
// asked for starts with "forced=1". Empty without an update server.
qstring BuildUpdateCheckUrl(const UpdateCheckQuery& query, bool forced);

// One check: sends the request and stores a good reply in the record.
class UpdateCheck : public IHTTPResponseHandler, public std::enable_shared_from_this<UpdateCheck> {
 public:
  // Called once the answer is handled: whether a good reply was stored.
  using Done = std::function<void(bool replied)>;
  static std::shared_ptr<UpdateCheck> Create(UpdateInfo* info = &get_update_info(), Done done = nullptr);
  // Opens the request (the caller holds the network lock). False when it
  // could not be started, and when no update server is configured.
  bool Start(bool forced);
  // A 200 answer's body is stored in the record; any other outcome is
  // logged and leaves the record as it was.
  void OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) override;

 private:
  UpdateCheck(UpdateInfo* info, Done done) : info_(info), done_(std::move(done)) {}
  UpdateInfo* info_;
  Done done_;
};
