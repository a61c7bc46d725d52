// A folder added from a share link: the link's refusals give their codes
// before anything is made (no identity, a link that does not read, an
// expired one, a folder or invitation this device has already), a good link
// makes a folder that waits for its invitation at the link's folder name in
// the folders storage, or at the path asked for, and the directory a refused
// folder created is gone again.
#include <sys/stat.h>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "sync/FolderInvitations.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/test_identities.h"

namespace {

// A link to a folder of `share_key` with a new invitation key.
qstring LinkTo(const qstring& share_key, const char* name, int64_t expiry = 0) {
  ShareLinkParts parts;
  parts.app_form = true;
  parts.name = name;
  parts.size = 1500;
  parts.share_id_base32 = base32_encode(CreateUnmanagedFolderKey(share_key.c_str())->GetShareId());
  parts.invite_key = SyncSecret::GenerateInvitation();
  parts.expiry = expiry;
  return FormatShareLink(parts);
}

// A folder's invitations that take every invitation and wait with it; what
// they ask over the network is the identity layer's.
class WaitingInvitations : public FolderInvitations {
 public:
  void Load(const BencEntity&, const BencEntity& invite) override { waiting_ = invite.is_dict(); }
  bool SaveIssued(BencEntity&) override { return true; }
  bool HasWaiting() const override { return waiting_; }
  bool SaveWaiting(SyncSerializer& out) override {
    out.WriteRaw("de");
    return true;
  }
  void Start() override {}
  void Stop() override {}
  void ExpireIssued(bool) override {}
  void TickWaiting(KnownHosts&) override {}
  void TickIssued(KnownHosts&) override {}
  bool AddIssued(const std::shared_ptr<MasterInvite>&) override { return false; }
  size_t IssuedCount() const override { return 0; }
  bool Wait(const InvitedFolderParams& params) override {
    waiting_ = !params.invite_key.empty() && params.identity != nullptr;
    return waiting_;
  }
  int32_t WaitingState() const override { return waiting_ ? 5 : -1; }
  qstring GenerateLink(const FolderLinkRequest&) override { return qstring(); }

 private:
  bool waiting_ = false;
};

std::unique_ptr<FolderInvitations> MakeWaiting(SyncFolder&) { return std::make_unique<WaitingInvitations>(); }

class FolderFromLinkTest : public SyncManagerTest {
 public:
  void SetUp() override {
    SyncManagerTest::SetUp();
    SetFolderInvitationsMaker(MakeWaiting);
  }
  void TearDown() override {
    SetFolderInvitationsMaker(nullptr);
    SyncManagerTest::TearDown();
  }
};

}  // namespace

TEST_F(FolderFromLinkTest, RefusalsAndTheWaitingFolder) {
  const std::string base = ResolveRealPath(dir.path().c_str()).c_str();
  const qstring known = SyncSecret::GenerateV2();
  const qstring shared = SyncSecret::GenerateV2();
  // New folders of links go below the test's own directory.
  g_settings.folders_storage_path = (base + "/storage").c_str();
  SyncManager m;
  m.LoadConfig();
  int32_t error = -1;
  qstring good = LinkTo(shared, "Holiday");
  EXPECT_EQ(m.AddFolderFromLink(good.c_str(), &error, 0, (base + "/x").c_str(), false), nullptr);
  EXPECT_EQ(error, SE_SM_NO_IDENTITY);
  ASSERT_EQ(m.SetIdentity(ident_test::user(1)), 0);
  ASSERT_NE(
      m.AddFolderWithSecret((base + "/known").c_str(), known.c_str(), &error, 0, false, kSyncFolderRegular, 0, false),
      nullptr);

  struct Refusal {
    const char* what;
    qstring link;
    std::string path;
    int32_t code;
  };
  const Refusal refusals[] = {
      {"not a link", "hello", base + "/a", SE_SL_INVALID_LINK},
      {"no invitation key", "qvsync://f=a&t=1&s=AAAA&v=2.3", base + "/b", SE_SL_INVALID_LINK},
      {"expired", LinkTo(shared, "Old", seconds_clock() - 60), base + "/c", SE_SL_INVALID_LINK},
      {"a folder this device has", LinkTo(known, "Known"), base + "/d", 200},
      {"the path of a folder", good, base + "/known", 200},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    error = -1;
    EXPECT_EQ(m.AddFolderFromLink(r.link.c_str(), &error, 0, r.path.c_str(), false), nullptr);
    EXPECT_EQ(error, r.code);
    if (r.path != base + "/known") {
      EXPECT_FALSE(is_directory(r.path.c_str()));
    }
  }

  // A directory with files is refused as not empty; one the refusal created
  // is removed again, one that was there stays.
  ASSERT_EQ(mkdir((base + "/full").c_str(), 0700), 0);
  write_file(base + "/full/a.txt", "x");
  EXPECT_EQ(m.AddFolderFromLink(good.c_str(), &error, 0, (base + "/full").c_str(), false), nullptr);
  EXPECT_EQ(error, 105);
  EXPECT_TRUE(is_directory((base + "/full").c_str()));

  // The link's folder name in the folders storage, waiting for its key.
  SyncFolder* waiting = m.AddFolderFromLink(good.c_str(), &error, 0, "", false);
  ASSERT_NE(waiting, nullptr) << error;
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(waiting->IsWaitingForInvitation());
  EXPECT_EQ(std::string(waiting->GetPath().c_str()), base + "/storage/Holiday");
  EXPECT_EQ(std::string(waiting->GetStatusText().c_str()), "Waiting for connection");
  // The same link again finds its folder.
  EXPECT_EQ(m.AddFolderFromLink(good.c_str(), &error, 0, (base + "/again").c_str(), false), nullptr);
  EXPECT_EQ(error, 200);
}
