// The push-proxy service of invitations: a web service outside the system
// that carries "get_access" questions and their answers between devices
// that cannot reach each other. Its base address is a setting (empty: the
// service is not used). A request goes out as a form POST, so that the
// invitation key never stands in a URL; its answer reaches the invitation on
// the sync thread as a thread message that holds the invitation weakly, so
// an invitation removed in the meantime is not touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"

class MasterInvite;
class SlaveInvite;

// The longest answer body taken from the service.
constexpr size_t kInviteProxyMaxBody = 256 * 1024;

// The setting's base address without a trailing "/", or empty while it is
// not set (said once in the log).
qstring InvitePushProxyBase();

// An answer of the service on its way to the sync thread.
class InviteHttpResponseMessage : public SyncThreadMessage {
 public:
  ~InviteHttpResponseMessage() override;
  // Takes the malloc'd body (may be null); `error` when the request failed.
  void SetResponse(uint8_t* body, size_t length, bool error);

 protected:
  InviteHttpResponseMessage() = default;
  uint8_t* body_ = nullptr;
  size_t length_ = 0;
  bool error_ = true;
};

// "get_pending_requests.php" answered: to the inviting side (executed in
// MasterInvite.cpp).
class GetPendingHttpResponseMessage : public InviteHttpResponseMessage {
 public:
  explicit GetPendingHttpResponseMessage(std::weak_ptr<MasterInvite> invite) : invite_(std::move(invite)) {}
  void Execute() override;

 private:
  std::weak_ptr<MasterInvite> invite_;
};

// "get_access.php" answered: to the invited side (executed in
// SlaveInvite.cpp).
class GetAccessHttpResponseMessage : public InviteHttpResponseMessage {
 public:
  explicit GetAccessHttpResponseMessage(std::weak_ptr<SlaveInvite> invite) : invite_(std::move(invite)) {}
  void Execute() override;

 private:
  std::weak_ptr<SlaveInvite> invite_;
};

using InviteFormParams = std::vector<std::pair<qstring, qstring>>;

// POSTs the form to "<base>/<path>" (takes the network lock). The message,
// when given, is posted to the sync thread with the answer. False, the
// message dropped, when no base is set or nothing could be started.
bool SendInviteProxyRequest(const char* path, const InviteFormParams& params,
                            std::unique_ptr<InviteHttpResponseMessage> done);
// The form fields every request carries: "platform", "lang", "version".
void AddInviteClientParams(InviteFormParams& params);
