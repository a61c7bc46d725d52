// Invitations of a folder as far as a share link needs them, for tests that
// make links without the invitation machinery: each link gets a new key, and
// the last request is kept to be checked.
#pragma once

#include <memory>

#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "runtime/SettingsRecords.h"
#include "sync/FolderInvitations.h"
#include "sync/SyncFolder.h"

namespace link_test {

inline FolderLinkRequest g_last_request;

class LinkInvitations : public FolderInvitations {
 public:
  explicit LinkInvitations(SyncFolder& folder) : folder_(folder) {}
  void Load(const BencEntity&, const BencEntity&) override {}
  bool SaveIssued(BencEntity&) override { return true; }
  bool HasWaiting() const override { return false; }
  bool SaveWaiting(SyncSerializer&) override { return false; }
  void Start() override {}
  void Stop() override {}
  void ExpireIssued(bool) override {}
  void TickWaiting(KnownHosts&) override {}
  void TickIssued(KnownHosts&) override {}
  bool AddIssued(const std::shared_ptr<MasterInvite>&) override { return false; }
  size_t IssuedCount() const override { return 0; }
  bool Wait(const InvitedFolderParams&) override { return false; }
  int32_t WaitingState() const override { return -1; }
  qstring GenerateLink(const FolderLinkRequest& request) override {
    g_last_request = request;
    ShareLinkParts parts;
    parts.app_form = request.app_form;
    parts.server = g_settings.share_link_server;
    parts.name = folder_.GetName();
    parts.share_id_base32 = base32_encode(folder_.GetShareId());
    parts.invite_key = SyncSecret::GenerateInvitation();
    parts.expiry = request.expiry_seconds ? seconds_clock() + request.expiry_seconds : 0;
    return FormatShareLink(parts);
  }

 private:
  SyncFolder& folder_;
};

inline std::unique_ptr<FolderInvitations> MakeLinkInvitations(SyncFolder& folder) {
  return std::make_unique<LinkInvitations>(folder);
}

}  // namespace link_test
