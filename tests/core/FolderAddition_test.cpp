// Folder addition through the sync manager: the checks that refuse a new
// folder (empty path, bad key, same key or path, nesting) run before any
// folder object is made, a folder that passes them is made with its files
// controller, and the directory-root policy over real paths.
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "tests/core/sync_manager_support.h"

namespace {

SyncFolder* FolderWithKey(const std::string& path, const qstring& key_text, int32_t mode, uint64_t id) {
  return new SyncFolder(NormalizeFolderPath(path.c_str()).c_str(), CreateUnmanagedFolderKey(key_text.c_str()), mode,
                        id);
}

}  // namespace

TEST_F(SyncManagerTest, NewFolderChecksGiveTheirCodes) {
  const std::string base = ResolveRealPath(dir.path().c_str()).c_str();
  for (const char* d : {"ro", "rw", "else"}) ASSERT_EQ(mkdir((base + "/" + d).c_str(), 0700), 0);
  ASSERT_EQ(symlink((base + "/ro").c_str(), (base + "/link-to-ro").c_str()), 0);

  const qstring rw_key = SyncSecret::GenerateV2();
  const qstring ro_key = SyncSecret::Parse(SyncSecret::GenerateV2().c_str())->MakeReadOnlyText();
  SyncManager m;
  {
    CoreLock lock;
    m.AddFolderToList(FolderWithKey(base + "/ro", ro_key, kFolderAccessReadOnly, 1));
    m.AddFolderToList(FolderWithKey(base + "/rw", rw_key, kFolderAccessReadWrite, 2));
  }
  const qstring new_key = SyncSecret::GenerateV2();
  const qstring other_key = SyncSecret::GenerateV2();
  const qstring master_key = SyncSecret::GenerateMaster();
  struct Case {
    const char* what;
    std::string path;
    qstring key;
    int32_t type;
    int32_t code;
  };
  const Case cases[] = {
      {"empty path", "", new_key, kSyncFolderRegular, 100},
      {"inside a read-only folder", base + "/ro/sub", new_key, kSyncFolderRegular, 202},
      {"holding a read-only folder", base, new_key, kSyncFolderRegular, 203},
      {"a folder's path through a link", base + "/link-to-ro", new_key, kSyncFolderRegular, 200},
      {"a folder's path with a trailing slash", base + "/rw/", new_key, kSyncFolderRegular, 200},
      {"a folder's key elsewhere", base + "/else", rw_key, kSyncFolderRegular, 200},
      {"not a key", base + "/else", "not a folder key", kSyncFolderRegular, 201},
      {"master key for a regular folder", base + "/else", master_key, kSyncFolderRegular, 201},
      {"regular key for the master folder", base + "/else", new_key, kSyncFolderMaster, 201},
      // Allowed by every check: the master folder object is made (code 0).
      {"the master folder", base + "/master", master_key, kSyncFolderMaster, 0},
      // Allowed by every check: made (code 0).
      {"inside a writable folder", base + "/rw/sub", new_key, kSyncFolderRegular, 0},
      {"a free path", base + "/else", other_key, kSyncFolderRegular, 0},
  };
  for (const Case& c : cases) {
    int32_t error = -1;
    SyncFolder* folder = m.AddFolderWithSecret(c.path.c_str(), c.key.c_str(), &error, 0, false, c.type, 0, false);
    EXPECT_EQ(folder != nullptr, c.code == 0) << c.what;
    EXPECT_EQ(error, c.code) << c.what;
    if (folder) {
      EXPECT_NE(folder->GetFilesController(), nullptr) << c.what;
    }
  }
  EXPECT_EQ(m.GetFolders().size(), 5u);
  EXPECT_EQ(Stat::RefusedAdditions(), 4u);  // the same key once, a bad key three times
  EXPECT_EQ(Stat::RefusedNestings(), 2u);

  // A request is checked as a whole before its key is looked at; a request
  // without a key asks for a new one.
  struct Request {
    std::string path;
    std::string link;
    int32_t code;
  };
  const Request requests[] = {
      {base + "/ro/sub", "", 202}, {base + "/ro/sub", "link", 202}, {base + "/rw/sub", "link", 202},
      {base + "/else", "", 200},   {base + "/else2", "link", 205},  // links need a user identity
  };
  for (const Request& r : requests) {
    AddFolderRequest request;
    request.path = r.path.c_str();
    request.link = r.link.c_str();
    int32_t error = -1;
    EXPECT_EQ(m.AddFolder(request, &error), nullptr) << r.path;
    EXPECT_EQ(error, r.code) << r.path << " " << r.link;
  }
}

TEST_F(SyncManagerTest, DirectoryRootAndWhitelistRefuseLinksThatLeadOut) {
  const std::string base = ResolveRealPath(dir.path().c_str()).c_str();
  for (const char* d : {"root", "root/pub", "root/priv", "outside"})
    ASSERT_EQ(mkdir((base + "/" + d).c_str(), 0700), 0);
  ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/root/escape").c_str()), 0);
  ASSERT_EQ(symlink("../../outside", (base + "/root/pub/out").c_str()), 0);

  SyncManager m;
  EXPECT_EQ(m.GetDirectoryRoot(false), "/");
  EXPECT_EQ(m.GetDirectoryRoot(true), "");
  EXPECT_FALSE(m.SetDirectoryRoot((base + "/missing").c_str()));
  ASSERT_TRUE(m.SetDirectoryRoot((base + "/root").c_str()));

  struct Case {
    const char* what;
    std::vector<qstring> whitelist;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"inside the root", {}, "priv/new", true},
      {"a link in the root leading out", {}, "escape/new", false},
      {"inside a whitelisted folder", {"pub"}, "pub/new", true},
      {"outside the whitelist", {"pub"}, "priv/new", false},
      {"a link in a whitelisted folder leading out", {"pub"}, "pub/out/new", false},
      {"a whitelisted link leading out", {"escape"}, "escape/new", false},
  };
  for (const Case& c : cases) {
    m.SetDirectoryWhitelist(c.whitelist);
    qstring resolved;
    EXPECT_EQ(m.CheckFolderPathPolicy(c.path.c_str(), 0, &resolved), c.allowed) << c.what;
  }
}
